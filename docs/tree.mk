# Converts every Korvane source below the current folder into a page beside it,
# prog.kv into prog.kv.html, tabs as TABSIZE spaces (4 unless given); a second run
# converts only the sources changed since, or all of them when the binary named by
# KV2HTML has changed. From the top of the tree:
#
#   make -f /path/to/tree.mk -j "$(nproc)" KV2HTML=/path/to/kv2html [TABSIZE=8]
#
# Each page is made from inside its source's folder and names the source by its
# bare file name, so the page's "plain text" link, which is the path as typed,
# leads to the source. The "./" in front of the names keeps a source whose name
# starts with "-" from being taken for an option, and the quoting keeps shell
# characters such as & and ' as they are. Names holding spaces or any of $ % : #
# are beyond make; convert those with find and xargs. Pages already made are not
# remade when only TABSIZE changes; add -B for that.

KV2HTML ?= kv2html
TABSIZE ?= 4
# The conversion runs in another folder, so a relative path to the binary is made
# absolute here; a bare command name is left for the shell to find. A binary given
# by its path is a prerequisite of every page, so that a new build remakes them.
kv2html := $(if $(findstring /,$(KV2HTML)),$(abspath $(KV2HTML)),$(KV2HTML))
binary := $(if $(findstring /,$(KV2HTML)),$(kv2html))
# A word in single quotes for the shell, each ' in it written as '\''.
quote = '$(subst ','\'',$1)'

pages := $(patsubst %,%.html,$(shell find . -name '*.kv' -type f))

.PHONY: all
all: $(pages)

%.kv.html: %.kv $(binary)
	cd -- $(call quote,$(@D)) && $(call quote,$(kv2html)) -$(TABSIZE) $(call quote,./$(<F)) $(call quote,./$(@F))
