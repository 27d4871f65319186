# Converts every Korvane source below the current folder into a page, prog.kv into
# prog.kv.html, tabs as TABSIZE spaces (4 unless given). From the top of the tree:
#
#   make -f /path/to/tree.mk -j "$(nproc)" KV2HTML=/path/to/kv2html [TABSIZE=8]
#       each page beside its source;
#   make -f /path/to/tree.mk -j "$(nproc)" KV2HTML=/path/to/kv2html SITE=DIR [CRLF=1]
#       a site in DIR: a copy of each source and its page at the source's path below
#       DIR, the sources left as they are; CRLF=1 writes the copies with CR LF line
#       ends (lines already ending so stay as they are), since a line comment runs to a
#       carriage return.
#
# A second run converts only the sources changed since, or all of them when the binary
# named by KV2HTML has changed. Pages and copies already made are not remade when only
# TABSIZE or CRLF changes; add -B for that.
#
# Each page is made from inside the folder of the file it shows and names that file by
# its bare name, so the page's title is that name and its "plain text" link, which is
# the path as typed, leads to the file beside the page. Only a name starting with "-"
# is given as "./name", which keeps it from being taken for an option. The quoting
# keeps shell characters such as & and ' as they are.
#
# Make cannot hold every name (spaces, $ % : # and other characters it reads itself).
# Such sources are not left out: a shell loop at the end of the run converts them the
# same way, as incrementally, and names each one it converts.

KV2HTML ?= kv2html
TABSIZE ?= 4
SITE ?=
CRLF ?=
# The conversion runs in another folder, so a relative path to the binary is made
# absolute here; a bare command name is left for the shell to find. A binary given
# by its path is a prerequisite of every page, so that a new build remakes them.
kv2html := $(if $(findstring /,$(KV2HTML)),$(abspath $(KV2HTML)),$(KV2HTML))
binary := $(if $(findstring /,$(KV2HTML)),$(kv2html))
# A word in single quotes for the shell, each ' in it written as '\''.
quote = '$(subst ','\'',$1)'
# A file's name as an argument: bare, or as ./name when it starts with "-".
argument = $(call quote,$(if $(filter -%,$1),./)$1)

# The site folder without a trailing / or a leading ./, and, when it lies inside the
# tree, left out of the search, so that its copies are not taken for sources.
site := $(patsubst ./%,%,$(patsubst %/,%,$(SITE)))
ifneq ($(word 2,$(SITE)),)
  $(error SITE must be one folder name without spaces)
endif
# A site that is the tree itself would have each source written over by its copy.
ifneq ($(filter . ..,$(site))$(and $(site),$(filter $(realpath .),$(realpath $(site)))),)
  $(error SITE must name a folder of its own, not $(SITE))
endif
site_in_tree := $(if $(site),$(if $(filter /% ../%,$(site)),$(patsubst $(CURDIR)/%,./%,$(filter $(CURDIR)/%,$(site))),./$(site)))
prune := $(if $(site_in_tree),-path $(call quote,$(site_in_tree)) -prune -o)
# The characters make reads as they are in a file name; any other puts the source in
# the shell loop. The C locale keeps the ranges to ASCII.
plain := A-Za-z0-9._+,@&'~^!/-
find_sources = LC_ALL=C find . $(prune) -type f -name '*.kv' $1 -path "*[!$(plain)]*"

sources := $(patsubst ./%,%,$(shell $(call find_sources,!) -print))

# How a copy is written: as it is, or each line ended by CR LF.
crlf_awk := { sub(/\r$$/, ""); printf "%s\r\n", $$0 }
copy = $(if $(CRLF),LC_ALL=C awk $(call quote,$(crlf_awk)),cat)

.PHONY: all loose
.DELETE_ON_ERROR:

ifeq ($(site),)
all: $(addsuffix .html,$(sources))

%.kv.html: %.kv $(binary)
	cd -- $(call quote,$(@D)) && $(call quote,$(kv2html)) -$(TABSIZE) $(call argument,$(<F)) $(call quote,./$(@F))
else
# The copies are named as targets, so that make keeps them.
all: $(addprefix $(site)/,$(sources) $(addsuffix .html,$(sources)))

$(site)/%.kv: %.kv
	mkdir -p -- $(call quote,$(@D)) && $(copy) < $(call quote,$<) > $(call quote,$@)

$(site)/%.kv.html: $(site)/%.kv $(binary)
	cd -- $(call quote,$(@D)) && $(call quote,$(kv2html)) -$(TABSIZE) $(call argument,$(<F)) $(call quote,./$(@F))
endif

all: loose

# The sources make cannot name, each copied and converted as the rules above do it,
# when its copy or page is missing or older than what it is made from. The loop goes on
# past a failure and fails the run at its end.
define loose_loop
kv2html=$$1 tabsize=$$2 binary=$$3 site=$$4 crlf=$$5 awk_program=$$6; shift 6; status=0;
for source; do
  source=$${source#./}; base=$${source##*/}; file=$$source;
  if [ -n "$$site" ]; then
    file=$$site/$$source;
    if [ ! -e "$$file" ] || [ "$$source" -nt "$$file" ]; then
      printf "copy of %s\n" "$$source";
      if ! { mkdir -p -- "$${file%/*}" && if [ -n "$$crlf" ]; then LC_ALL=C awk "$$awk_program"; else cat; fi < "$$source" > "$$file"; }; then
        rm -f -- "$$file"; status=1; continue;
      fi;
    fi;
  fi;
  if [ ! -e "$$file.html" ] || [ "$$file" -nt "$$file.html" ] || { [ -n "$$binary" ] && [ "$$binary" -nt "$$file.html" ]; }; then
    printf "page of %s\n" "$$file";
    case $$file in */*) folder=$${file%/*};; *) folder=.;; esac;
    case $$base in -*) argument=./$$base;; *) argument=$$base;; esac;
    (cd -- "$$folder" && exec "$$kv2html" "-$$tabsize" "$$argument" "./$$base.html") || status=1;
  fi;
done;
exit $$status
endef

# The loop as one line, which a recipe needs.
define newline


endef

loose:
	@$(call find_sources,) -exec sh -c $(call quote,$(subst $(newline), ,$(loose_loop))) sh \
	  $(call quote,$(kv2html)) $(call quote,$(TABSIZE)) $(call quote,$(binary)) \
	  $(call quote,$(site)) $(call quote,$(CRLF)) $(call quote,$(crlf_awk)) {} +
