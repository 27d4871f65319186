# Converts every Korvane source below the current folder into a page beside it,
# prog.kv into prog.kv.html, tabs as four spaces; a second run converts only the
# sources changed since. From the top of the tree:
#
#   make -f /path/to/tree.mk -j "$(nproc)" KV2HTML=/path/to/kv2html
#
# Each page is made from inside its source's folder and names the source by its
# bare file name, so the page's "plain text" link, which is the path as typed,
# leads to the source. The "./" in front of the names keeps a source whose name
# starts with "-" from being taken for an option. Names holding spaces or any of
# $ % : # are beyond make; convert those with find and xargs.

KV2HTML ?= kv2html
# The conversion runs in another folder, so a relative path to the binary is made
# absolute here; a bare command name is left for the shell to find.
kv2html := $(if $(findstring /,$(KV2HTML)),$(abspath $(KV2HTML)),$(KV2HTML))

pages := $(patsubst %,%.html,$(shell find . -name '*.kv' -type f))

.PHONY: all
all: $(pages)

%.kv.html: %.kv
	cd -- '$(@D)' && '$(kv2html)' -4 './$(<F)' './$(@F)'
