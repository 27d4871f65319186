"""Large texts through the kv2html binary against the Python model, page for page.

Usage:
    python3 tests/large_texts.py BINARY

The conversion reads the text in chunks of 16 bytes and blocks of 64, keeps class bitmaps of
a block for the tokens that fall on it, writes through a buffer of half a megabyte, and takes
spans longer than two chunks another way: these texts put every kind of token at every
position of a block, behind bytes of every kind, and make pages far longer than the buffer,
with spans longer than it, runs of tabs that grow into megabytes, and texts that end inside a
comment or at a NUL.
"""
import os
import random
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_model as model  # noqa: E402

SNIPPETS = [
    b"int x = 42;\r\n",
    b"\tif (a < b && c > d) {\r\n\t\treturn strlen(s) + 0x1F;\r\n\t}\r\n",
    b"/* a block\r\n * comment with <&> in it\r\n */\r\n",
    b"// a line comment & more\r\n",
    b"// a comment over bare line feeds\n x = 1;\n y = 2;\r\n",
    b"s = \"a literal \\\" with\r\n a line end <b>\";\r\n",
    b"c = 'x' + '\\'';\r\n",
    b"#include <library>\r\n#define LIMIT 1.5e-3\r\n",
    b"x=1;// note\r\n",
    b"\xc3\xa9t\xc3\xa9 = 7 >> 2;\r\n",
    b"\t\t\r\n",
    b"a\tb\t\tc / d /$ e\r\n",
    b"puts(\"x\"); dbopen(f) ; 12x4 3. 1e+5 0xFF 12abc 3d\r\n",
]
LONG_SNIPPETS = [
    b"/*" + b"<" * (300 * 1024) + b"*/\r\n",
    b"\"" + b"&" * (300 * 1024) + b"\"\r\n",
    b" " * (300 * 1024) + b"\r\n",
]

# Runs whose tokens the byte classes alone do not give, or give only with care. Words and
# punctuation share a style: keywords and built-ins make their ends show.
TRICKY = [
    b"=##int", b"x##int", b"## #int", b"#define X 1", b"/* c */#define X", b"/* c */+int",
    b"a/int", b"a /= int", b"x=1;// note\r\nint", b"/$ c\r\nint", b"/*/ int", b"12int",
    b"12abc", b"3d", b"3.14159", b"1e+5", b"1E-9", b"0x1Fint", b"0xFF", b"10Lint", b"1..2",
    b"#1e5", b"log10x", b"log10.x", b"y1.int", b"'a'int", b"\"s\"#int", b"\"a\\\"b\" int",
    b"'\\'int'", b"_#int", b"&&<<>>&int", b"a<b>c&d", b"#include <x>", b"strlen(x);",
    b"dbsetcatname dbsetcatnamex dbsetcat", b"\xc3\xa9t\xc3\xa9=int", b"w" * 70 + b" int",
    b"+" * 70 + b"int", b" " * 70 + b"int", b"\t\tx\t=\tint", b"x\r\n\r\n int",
    b"1" * 40 + b"x", b"'" + b"q" * 40 + b"'int", b"<" * 40 + b" int",
]


def generate(size, seed):
    """Korvane of at least size bytes, from snippets picked at random, now and then one
    longer than the writer's buffer."""
    rng = random.Random(seed)
    parts = []
    total = 0
    while total < size:
        part = rng.choice(LONG_SNIPPETS) if rng.randrange(2000) == 0 else rng.choice(SNIPPETS)
        parts.append(part)
        total += len(part)
    return b"".join(parts)


def tricky_runs():
    """Every tricky run at every position of a 64-byte block, behind a cut of the filler."""
    filler = b"ab;c 1 \"q\" #d /* e */ f+=g\r\n" * 4
    tail = b" y; 2 \"z\" " * 3 + b"\r\n"
    parts = []
    size = 0
    for run in TRICKY:
        for position in range(64):
            cut = (position - size) % 64 + len(filler) - 64
            parts += [filler[:cut], run, tail]
            size += cut + len(run) + len(tail)
    return b"".join(parts)


def tab_runs():
    """Runs of tabs that, 79 spaces each, make megabytes of page from kilobytes of text."""
    parts = [generate(1 << 19, 8)]
    for run in range(4):
        parts += [b"x" + b"\t" * (56 * 1024) + b"y\r\n", generate(64 * 1024, run)]
    return b"".join(parts)


CASES = [
    ("tricky runs", tricky_runs(), (0, 3, -1)),
    ("random", generate(200 * 1024, 1), (0, 4)),
    ("random, large", generate(1 << 20, 2), (0, 4, -1)),
    ("random, unclosed comment", generate(1 << 20, 5) + b"/* never closed", (0,)),
    ("random, NUL", generate(1 << 20, 6) + b"x\0 /* after the NUL */", (0,)),
    ("tab runs", tab_runs(), (79,)),
]


def first_difference(a, b):
    i = 0
    while i < len(a) and i < len(b) and a[i] == b[i]:
        i += 1
    return i


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = 0
    with tempfile.TemporaryDirectory(prefix="kv2html-large-") as work:
        source_path = os.path.join(work, "large.kv")
        for name, source, widths in CASES:
            with open(source_path, "wb") as f:
                f.write(source)
            for width in widths:
                option = [b"-" + bytes([48 + width])] if width else []
                proc = subprocess.run([binary] + option + [source_path.encode()],
                                      capture_output=True, timeout=300)
                expected = model.render(source, width, source_path.encode())
                if proc.returncode != 0 or proc.stderr or proc.stdout != expected:
                    failed += 1
                    at = first_difference(proc.stdout, expected)
                    lo = max(0, at - 40)
                    print("FAIL %s, tab width %d: status %d, stderr %r\n  at byte %d\n"
                          "    expected: %r\n    actual:   %r"
                          % (name, width, proc.returncode, proc.stderr[:200], at,
                             expected[lo:at + 40], proc.stdout[lo:at + 40]))
                else:
                    print("ok %s, tab width %d (%d bytes)" % (name, width, len(source)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
