#!/bin/sh
# Regenerate docs/example.png: the page kv2html makes for examples/demo.kv
# (tabs as four spaces), as headless Chromium shows it.
#   usage: docs/make_screenshot.sh BINARY [SOURCE [PNG]]
set -eu

[ $# -ge 1 ] || { echo "usage: $0 BINARY [SOURCE [PNG]]" >&2; exit 2; }
docs=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
source=$(realpath "${2:-$docs/../examples/demo.kv}")
png=$(realpath -m "${3:-$docs/example.png}")
chromium=${CHROMIUM:-chromium}
command -v "$chromium" >/dev/null || { echo "$0: $chromium not found (apt-get install chromium)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/page" "$work/profile"

# The page sits beside a copy of the source, named as a reader would type it.
name=$(basename "$source")
cp "$source" "$work/page/$name"
(cd "$work/page" && "$binary" -4 "$name" page.html)

# Tall enough for every line: heading and rule, then one line of pre text each.
lines=$(wc -l < "$source")
height=$((70 + 15 * (lines + 1)))

"$chromium" --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --disable-quic --user-data-dir="$work/profile" --hide-scrollbars \
    --force-device-scale-factor=1 --window-size=900,"$height" \
    --screenshot="$png" "file://$work/page/page.html" 2>/dev/null
[ -s "$png" ] || { echo "$0: no screenshot was written" >&2; exit 1; }
echo "wrote $png"
