#!/bin/sh
# Prints the Windows manual, which the Windows zip holds as kv2html.html, in man(7) form:
# docs/windows_manual.man, where each line
#     .\" windows-manual insert FILE PART
# is replaced by the lines of docs/FILE between
#     .\" windows-manual begin PART        and        .\" windows-manual end PART
# so that what kv2html.1 and kv2html-site.1 say on every system is written once. A .SH
# heading inside a part becomes a .SS heading ("EXIT STATUS" becomes "Exit status"), since
# the Windows manual holds both programs, each under a .SH of its own.
#   usage: docs/make_windows_manual.sh > kv2html-windows.man
#   then:  mandoc -T html kv2html-windows.man > kv2html.html
set -eu
docs=$(cd "$(dirname "$0")" && pwd)
exec awk -v docs="$docs" '
function fail(message) {
    print "make_windows_manual.sh: " message > "/dev/stderr"
    failed = 1
    exit 1
}
# Prints PART of FILE, its .SH headings made .SS headings.
function insert(file, part,    path, line, inside, found, fields, heading) {
    path = docs "/" file
    inside = found = 0
    while ((status = getline line < path) > 0) {
        split(line, fields, " ")
        if (fields[1] == ".\\\"" && fields[2] == "windows-manual" && fields[4] == part) {
            if (fields[3] == "begin") { inside = found = 1; continue }
            if (fields[3] == "end") { inside = 0; continue }
        }
        if (!inside) continue
        if (line ~ /^\.SH /) {
            heading = substr(line, 5)
            gsub(/"/, "", heading)
            line = ".SS " toupper(substr(heading, 1, 1)) tolower(substr(heading, 2))
        }
        print line
    }
    if (status < 0) fail("cannot read " path)
    close(path)
    if (!found) fail("no part " part " in " path)
    if (inside) fail("part " part " in " path " has no end")
}
$1 == ".\\\"" && $2 == "windows-manual" && $3 == "insert" { insert($4, $5); next }
{ print }
END { if (failed) exit 1 }
' "$docs/windows_manual.man"
