# Converts every Korvane source below the current folder into a page, prog.kv into
# prog.kv.html, tabs as TABSIZE spaces (4 unless given), by running kv2html-site. From the
# top of the tree:
#
#   make -f /usr/share/doc/kv2html/examples/tree.mk [TABSIZE=8]
#       each page beside its source;
#   make -f /usr/share/doc/kv2html/examples/tree.mk SITE=DIR [CRLF=1]
#       a site in DIR: a copy of each source and its page at the source's path below DIR,
#       and an index page in each of its folders; CRLF=1 writes the copies with CR LF line
#       ends, since a line comment runs to a carriage return.
#
# kv2html-site does the work, on every core, and later runs make only what changed; -B
# makes every page again, -n prints what would be done, -s prints nothing but failures, and
# -j N runs N threads. KV2HTML names the program as before: kv2html-site is taken from the
# same folder, or from PATH for a bare name; KV2HTML_SITE names it outright.
# kv2html-site(1) tells the rest.

KV2HTML ?= kv2html
TABSIZE ?= 4
SITE ?=
CRLF ?=

# A word in single quotes for the shell, each ' in it written as '\''.
quote = '$(subst ','\'',$1)'

KV2HTML_SITE ?= $(if $(findstring /,$(KV2HTML)),$(dir $(KV2HTML))kv2html-site,kv2html-site)

tabs := $(if $(filter 1 2 3 4 5 6 7 8 9,$(TABSIZE)),$(TABSIZE),$(if $(filter 0,$(TABSIZE)),keep,$(error TABSIZE must be 0 to 9, not '$(TABSIZE)')))
crlf := $(if $(filter 1 yes on,$(CRLF)),yes,$(if $(filter-out 0 no off,$(CRLF)),$(error CRLF must be 1 or 0, not '$(CRLF)')))
ifneq ($(and $(crlf),$(if $(SITE),,none)),)
  $(error CRLF=1 writes copies, which need SITE=DIR)
endif

# Read as the recipe runs, when make has put -j in MAKEFLAGS.
flags = $(firstword -$(MAKEFLAGS))
jobs = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
options = --tabs=$(tabs) $(if $(crlf),--crlf) $(if $(findstring B,$(flags)),--force) \
  $(if $(findstring n,$(flags)),--dry-run) $(if $(findstring s,$(flags)),--quiet) \
  $(if $(filter-out 0,$(jobs)),--jobs=$(firstword $(jobs)))

.PHONY: all
# "+" runs it under make -n as well, where it prints what it would do.
all:
	+$(call quote,$(KV2HTML_SITE)) $(options) -- . $(if $(SITE),$(call quote,$(SITE)))
