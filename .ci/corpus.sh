#!/usr/bin/env bash
# Writes the page corpus of the portability checks into DIR (which must exist): the fixtures,
# the example, every 73rd C header of /usr/include as it is and all of them as one file with
# CR LF line ends, and random sources, seeded so that every run makes the same files.
#   usage: .ci/corpus.sh DIR
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp tests/fixtures/*.kv examples/demo.kv "$corpus/"
# Every 73rd C header, as it is and as one file with CR LF line ends, where line comments end.
find /usr/include -name '*.h' -type f | LC_ALL=C sort | awk 'NR % 73 == 1' >"$work/headers"
while read -r header; do
  cp "$header" "$corpus/header-$(tr / _ <<<"${header#/usr/include/}")"
done <"$work/headers"
xargs cat <"$work/headers" | sed 's/$/\r/' >"$corpus/headers-crlf.kv"
# Random bytes: every byte value alike, where a NUL soon ends the text; Korvane's bytes with
# now and then a NUL, a lone CR or a byte of 128 or more; and long runs of one kind.
python3 - "$corpus" <<'EOF'
import os
import random
import sys

random.seed(1)
pieces = [b"int ", b"x", b"strlen", b"#include", b" ", b"\t", b"\r\n", b"\n", b"\r", b"/*",
          b"*/", b"//", b"/$", b"\"", b"'", b"\\", b"0x1F", b"1.5e-3", b"<", b">", b"&", b";",
          b"\x00", b"\x80", b"\xff", b"\xc3\xa9", b"puts(", b"while", b"_a1"]
for n in range(12):
    size = random.choice([1, 15, 16, 17, 63, 64, 65, 1000, 70000, 600000])
    with open(os.path.join(sys.argv[1], f"random-bytes-{n}"), "wb") as f:
        f.write(bytes(random.randrange(1 if n % 2 else 0, 256) for _ in range(size)))
for n in range(24):
    size = random.choice([10, 100, 5000, 100000, 800000])
    weights = [random.random() ** 3 for _ in pieces]
    with open(os.path.join(sys.argv[1], f"random-korvane-{n}.kv"), "wb") as f:
        text = b"".join(random.choices(pieces, weights, k=size // 3))
        f.write(text.replace(b"\x00", b"") if n % 3 else text)
EOF
