"""Hand-written exact pages, to keep the Python model of kv2html honest.

Run: python3 tests/test_reference_model.py   (exit status 1 on a failure)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_model import render, parse_args, header, TRAILER  # noqa: E402

KW = b"<font color=0000ff>"
ID = b"<font color=000000>"
NUM = b"<font color=0000a0>"
COM = b"<font color=008000>"
LIT = b"<font color=000080>"
F = b"</font>"

# (source, tabsize, expected body between header and trailer)
BODY_CASES = [
    (b"", 0, b""),
    (b"int n;\r\n// x\r\n", 0, KW + b"int " + F + ID + b"n;\r\n" + F + COM + b"// x\r\n"),
    (b"int x;", 0, KW + b"int " + F + ID + b"x;"),
    (b"a < b", 0, ID + b"a &lt; b"),
    (b"a && b>c", 0, ID + b"a &amp;&amp; b&gt;c"),
    (b"\n\t\tx", 4, b"\n        " + ID + b"x"),
    (b"\n\t\tx", 0, b"\n\t\t" + ID + b"x"),
    (b"\n\t\tx", -1, b"\n" + ID + b"x"),
    (b"'\t'", 4, LIT + b"'\t'"),                       # tabs in literals stay
    (b"0xFF 0x1F", 0, NUM + b"0x" + F + ID + b"FF " + F + NUM + b"0x1F"),
    (b"1e+5", 0, NUM + b"1e" + F + ID + b"+" + F + NUM + b"5"),
    (b"1.5e-3 12x4 3. .5 10L", 0,
     NUM + b"1.5e-3 12x4 3. " + F + ID + b"." + F + NUM + b"5 10" + F + ID + b"L"),
    (b"x=1;// note", 0, ID + b"x=" + F + NUM + b"1" + F + ID + b";// note"),
    (b"strlen(s)", 0, ID + b"<b>strlen</b>" + F + ID + b"(s)"),
    (b"Strlen strle log10x", 0, ID + b"Strlen strle log10x"),
    (b"#include # include", 0, KW + b"#include " + F + ID + b"# " + F + KW + b"include"),
    (b"/* a\0*/ b", 0, COM + b"/* a"),
    (b"/*/x", 0, COM + b"/*/" + F + ID + b"x"),
    (b"// a\nb\rc", 0, COM + b"// a\nb\r" + F + ID + b"c"),
    (b'"a\\"b" \'"\'', 0, LIT + b'"a\\"b" \'"\''),
    (b'"ab\\', 0, LIT + b'"ab\\'),
    (b"a\xe9b", 0, ID + b"a\xe9b"),
]

# (args, expected parse)
ARG_CASES = [
    ([], None),
    ([b"-4"], None),
    ([b"-4", b"s"], (4, b"s", None)),
    ([b"-12", b"s"], (1, b"s", None)),
    ([b"-", b"s"], (-48, b"s", None)),
    ([b"-tabsize", b"s"], (68, b"s", None)),
    ([b"-\xff", b"s"], (-49, b"s", None)),
    ([b"s", b"o", b"-4"], (0, b"s", b"o")),
    ([b"s", b"-4", b"o", b"x"], (4, b"s", b"o")),
]


def main():
    failures = 0
    title = b"t.kv"
    for source, tabsize, body in BODY_CASES:
        expected = header(title) + body + TRAILER
        got = render(source, tabsize, title)
        if got != expected:
            failures += 1
            print("FAIL render(%r, %d)\n  expected %r\n  got      %r" % (source, tabsize, expected, got))
    want = (b'<html>\n<title>a&amp;&lt;b&gt;&quot;c d.kv</title>\n<body>\n'
            b'<b>a&amp;&lt;b&gt;&quot;c d.kv</b> (<a href="a%26%3Cb%3E%22c%20d.kv">plain text</a>)\n'
            b'<hr>\n<pre>\n</pre>\n</body>\n</html>')
    got = render(b"", 0, b'a&<b>"c d.kv')
    if got != want:
        failures += 1
        print("FAIL header escaping\n  expected %r\n  got      %r" % (want, got))
    got = header(b"d~i_r/x-1.kv?\xe9")
    if b'href="d~i_r/x-1.kv%3F%E9"' not in got:
        failures += 1
        print("FAIL href encoding: %r" % got)
    for args, expected in ARG_CASES:
        got = parse_args(args)
        if got != expected:
            failures += 1
            print("FAIL parse_args(%r): expected %r got %r" % (args, expected, got))
    total = len(BODY_CASES) + len(ARG_CASES) + 2
    print("%d passed, %d failed" % (total - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
