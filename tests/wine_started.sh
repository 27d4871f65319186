#!/bin/sh
# Makes the build's Wine prefix, starts one wineserver for every test, kept for a minute
# after its last program ends, and sets the prefix up. The server needs the prefix's folder:
# without it, it does not start, and every program then starts a server of its own, slowly
# enough to fail tests on their time limit. Says which step failed.
#   usage: WINEPREFIX=... sh tests/wine_started.sh
mkdir -p "$WINEPREFIX" || { echo "cannot make the Wine prefix $WINEPREFIX" >&2; exit 1; }
# Neither the server nor the programs Wine starts beside it (services.exe) may hold CTest's
# pipes: CTest would wait for them to end.
wineserver -p60 </dev/null >/dev/null 2>&1
case $? in
0) ;;
2) ;;  # one runs already for this prefix
*) echo "wineserver did not start for $WINEPREFIX" >&2; exit 1 ;;
esac
setarch -R wine wineboot --init </dev/null >/dev/null 2>&1 ||
    { echo "wineboot could not set up $WINEPREFIX" >&2; exit 1; }
