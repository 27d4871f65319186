# Converts every Korvane source below the current folder into a page, prog.kv into
# prog.kv.html, tabs as TABSIZE spaces (4 unless given). From the top of the tree:
#
#   make -f /usr/share/doc/kv2html/examples/tree.mk -j "$(nproc)" [TABSIZE=8]
#       each page beside its source;
#   make -f /usr/share/doc/kv2html/examples/tree.mk -j "$(nproc)" SITE=DIR [CRLF=1]
#       a site in DIR: a copy of each source and its page at the source's path below
#       DIR, the sources left as they are; CRLF=1 writes the copies with CR LF line
#       ends (lines already ending so stay as they are), since a line comment runs to a
#       carriage return. A source that is gone takes its copy and page out of DIR.
#
# (In kv2html's source tree the recipe is docs/tree.mk.) KV2HTML names the program, the
# kv2html on PATH unless given; a run stops before doing anything when it is not there.
#
# A later run converts only the sources changed since. Every page is remade when the
# program changes (another one named, or a newer build), when TABSIZE or CRLF changes
# (the settings are kept in .kv2html-settings, beside the pages or in DIR), and with -B.
# Every command is printed as it runs, and make -n prints them without running them.
#
# Each page is made from inside the folder of the file it shows and names that file by
# its bare name, so the page's title is that name and its "plain text" link, which is
# the path as typed, leads to the file beside the page. Only a name starting with "-"
# is given as "./name", which keeps it from being taken for an option. The quoting
# keeps shell characters such as & and ' as they are.
#
# Make cannot hold every name (spaces, $ % : # and other characters it reads itself).
# Such sources are not left out: a shell loop at the end of the run converts them the
# same way, under the same rules.

KV2HTML ?= kv2html
TABSIZE ?= 4
SITE ?=
CRLF ?=

# A word in single quotes for the shell, each ' in it written as '\''.
quote = '$(subst ','\'',$1)'
# A file's name as an argument: bare, or as ./name when it starts with "-".
argument = $(call quote,$(if $(filter -%,$1),./)$1)

# The program by its absolute path, since the conversion runs in other folders; a bare
# name is looked up on PATH.
# (abspath, which also drops . and .., takes no name with a space.)
kv2html := $(if $(findstring /,$(KV2HTML)),$(if $(word 2,$(KV2HTML)),$(if $(filter /%,$(KV2HTML)),,$(CURDIR)/)$(KV2HTML),$(abspath $(KV2HTML))),$(shell command -v $(call quote,$(KV2HTML))))
ifeq ($(and $(kv2html),$(shell test -f $(call quote,$(kv2html)) && test -x $(call quote,$(kv2html)) && echo yes)),)
  $(error $(KV2HTML) not found: name the program with KV2HTML=/path/to/kv2html)
endif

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
# The program as a prerequisite of every page, where make can name it; the settings
# below hold its checksum all the same.
binary := $(if $(shell printf '%s' $(call quote,$(kv2html)) | LC_ALL=C grep -q $(call quote,[^$(plain)]) || echo plain),$(kv2html))

# How a copy is written: as it is, or each line ended by CR LF.
crlf_awk := { sub(/\r$$/, ""); printf "%s\r\n", $$0 }
copy = $(if $(CRLF),LC_ALL=C awk $(call quote,$(crlf_awk)),cat)

# What the pages are made with. Every page and copy depends on the file that holds it,
# which is written again only when it changes.
settings := $(strip $(kv2html) $(shell cksum < $(call quote,$(kv2html))) -$(TABSIZE) $(if $(CRLF),CRLF))
stamp := $(if $(site),$(site)/).kv2html-settings
changed := $(if $(subst x$(settings),,x$(file <$(stamp)))$(subst x$(file <$(stamp)),,x$(settings)),yes)
# make -B remakes everything, the shell loop's names included; make -n only prints.
flags := $(firstword -$(MAKEFLAGS))
remake := $(if $(findstring B,$(flags))$(changed),yes)
dry_run := $(findstring n,$(flags))
silent := $(findstring s,$(flags))

.DEFAULT_GOAL := all
.PHONY: all loose gone force
.DELETE_ON_ERROR:
force:

$(stamp): $(if $(changed),force)
	$(if $(site),mkdir -p -- $(call quote,$(site)) && )printf '%s\n' $(call quote,$(settings)) > $(call quote,$@)

ifeq ($(site),)
all: $(addsuffix .html,$(sources))

%.kv.html: %.kv $(binary) $(stamp)
	cd -- $(call quote,$(@D)) && $(call quote,$(kv2html)) -$(TABSIZE) $(call argument,$(<F)) $(call quote,./$(@F))
else
# The copies are named as targets, so that make keeps them.
site_files := $(addprefix $(site)/,$(sources) $(addsuffix .html,$(sources)))
all: $(site_files) gone

$(site)/%.kv: %.kv $(stamp)
	mkdir -p -- $(call quote,$(@D)) && $(copy) < $(call quote,$<) > $(call quote,$@)

$(site)/%.kv.html: $(site)/%.kv $(binary) $(stamp)
	cd -- $(call quote,$(@D)) && $(call quote,$(kv2html)) -$(TABSIZE) $(call argument,$(<F)) $(call quote,./$(@F))
endif

all: loose

# Shell code: q WORD prints WORD in single quotes, as the rules above quote it; run
# prints a command, unless make -s was given, and runs it, unless make -n was.
define shell_helpers
q() { printf "'%s'" "$$(printf '%s\n' "$$1" | sed "s/'/'\\\\''/g")"; };
run() { [ -n "$$silent" ] || printf '%s\n' "$$1"; [ -n "$$dry_run" ] || sh -c "$$1"; };
endef

# The sources make cannot name, each copied and converted as the rules above do it,
# when its copy or page is missing, older than what it is made from, or to be remade.
# The loop goes on past a failure and fails the run at its end.
define loose_loop
$(shell_helpers)
kv2html=$$1 tabsize=$$2 site=$$3 crlf=$$4 awk_program=$$5 stamp=$$6 remake=$$7 dry_run=$$8 silent=$$9;
shift 9; status=0;
for source; do
  source=$${source#./}; base=$${source##*/}; file=$$source;
  if [ -n "$$site" ]; then
    file=$$site/$$source;
    if [ -n "$$remake" ] || [ ! -e "$$file" ] || [ "$$source" -nt "$$file" ] || [ "$$stamp" -nt "$$file" ]; then
      if [ -n "$$crlf" ]; then filter="LC_ALL=C awk $$(q "$$awk_program")"; else filter=cat; fi;
      run "mkdir -p -- $$(q "$${file%/*}") && $$filter < $$(q "$$source") > $$(q "$$file")" ||
        { rm -f -- "$$file"; status=1; continue; };
      remade=yes;
    fi;
  fi;
  if [ -n "$$remake$${remade-}" ] || [ ! -e "$$file.html" ] || [ "$$file" -nt "$$file.html" ] ||
     [ "$$kv2html" -nt "$$file.html" ] || [ "$$stamp" -nt "$$file.html" ]; then
    case $$file in */*) folder=$${file%/*};; *) folder=.;; esac;
    case $$base in -*) argument=./$$base;; *) argument=$$base;; esac;
    run "cd -- $$(q "$$folder") && $$(q "$$kv2html") -$$tabsize $$(q "$$argument") $$(q "./$$base.html")" ||
      { rm -f -- "$$file.html"; status=1; };
  fi;
  unset remade;
done;
exit $$status
endef

# The copies and pages in the site whose source is gone, and the folders that leaves
# empty. Files of other kinds in the site are left alone.
define gone_loop
$(shell_helpers)
site=$$1 dry_run=$$2 silent=$$3; shift 3;
for file; do
  source=$${file#"$$site"/}; source=$${source%.html};
  [ -f "$$source" ] && continue;
  run "rm -f -- $$(q "$$file")";
  folder=$${file%/*};
  while [ -z "$$dry_run" ] && [ "$$folder" != "$$site" ] && rmdir -- "$$folder" 2>/dev/null; do
    [ -n "$$silent" ] || printf 'rmdir -- %s\n' "$$(q "$$folder")"; folder=$${folder%/*};
  done;
done
endef

# The loops as one line, which a recipe needs.
define newline


endef
one_line = $(call quote,$(subst $(newline), ,$1))

loose_command = $(call find_sources,) -exec sh -c $(call one_line,$(loose_loop)) sh \
  $(call quote,$(kv2html)) $(call quote,$(TABSIZE)) $(call quote,$(site)) $(call quote,$(CRLF)) \
  $(call quote,$(crlf_awk)) $(call quote,$(stamp)) '$(remake)' '$(dry_run)' '$(silent)' {} +
gone_command = [ ! -d $(call quote,$(site)) ] || find $(call quote,$(site)) -type f \( -name '*.kv' -o -name '*.kv.html' \) \
  -exec sh -c $(call one_line,$(gone_loop)) sh $(call quote,$(site)) '$(dry_run)' '$(silent)' {} +

ifeq ($(dry_run),)
loose: $(stamp)
	@$(loose_command)
# Last, so that no folder it empties is one a copy is being made in.
gone: $(site_files) loose
	@$(gone_command)
else
# make -n runs no recipe but prints it: the loops, run to print what they would do and
# do nothing, give their work as the recipe.
separator := $(shell printf '\036')
dry_recipe = $(subst $(separator),$(newline),$(patsubst %$(separator),%,$(shell { $1; } | tr '\n' '\036')))
loose: $(stamp)
	$(call dry_recipe,$(loose_command))
gone: $(site_files) loose
	$(if $(site),$(call dry_recipe,$(gone_command)))
endif
