#!/usr/bin/env python3
"""Load pages made by kv2html in headless Chromium and check what a reader sees.

usage: python3 tests/browser/browser_test.py KV2HTML_BINARY EXAMPLE_SOURCE

Three pages are made, each written beside its source in a temporary directory:
  demo      the example source, no tab option, source named by its bare name;
  tricky    tests/browser/tricky.kv (plus a NUL byte and a tail that must not
            show) in a directory whose name holds & < > " # % and a space,
            converted with -4 and the source named by its bare file name;
  tricky-abs  the same file, converted with "-" (tabs removed) and named by
            its absolute path.

Every page is opened through a file:// URL with --dump-dom, and the dumped
DOM is parsed with html.parser. Per page:
  text     the text of <pre> equals the source as a browser must show it;
  styles   every character of every token carries the colour and weight of
           its token class, and nothing is italic;
  heading  <title> and the bold heading show the path as typed;
  link     the "plain text" link resolves to the source file beside the page.

Bytes of 128 or more: the page declares no charset, so Chromium does not
fall back to a fixed encoding; it runs its encoding detector over the bytes
and may pick windows-1252, IBM866, windows-1251 and so on depending on the
content. The test therefore asks Chromium which encoding it chose
(document.characterSet, read through a small same-origin wrapper page,
which needs --allow-file-access-from-files) and decodes the source bytes
with that encoding before comparing. The same wrapper reads the link's href
as Chromium resolves it.

The expected token classes come from a small scanner in this file, written
from the Korvane token rules; it is the test's oracle, not the program's code.

Prints one line per check and ends with "N passed, N failed"; exit status 0
when everything passed, 1 otherwise (also when Chromium is not installed).
"""

import html.parser
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
TRICKY = HERE / "tricky.kv"
# Directory and file names that need escaping in HTML and percent-encoding in URLs.
ODD_DIR = 'kv dir & <b> "q" #1 %41'
ODD_FILE = 'tricky & <x> "y" #2 %20.kv'
# Appended to the tricky source: the NUL ends the text, nothing after it may show.
NUL_TAIL = b"\x00int hidden_after_nul; </pre><script>bad()</script>"

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--disable-quic",
]
CHROMIUM_TIMEOUT = 60

# ---------------------------------------------------------------- the oracle

KEYWORDS = frozenset(
    "int char string pointer float for while do return break continue include "
    "library define ifdef ifndef else if endif #include #define #ifdef #ifndef "
    "#else #endif false true null".split())
BUILTINS = frozenset("""
    alert puts gets clear strlen substr strleft strright strupr strlwr cos sin
    tan acos asin atan cosh sinh tanh acosh asinh atanh exp log log10 sqrt pow
    atan2 rand random beep tone graph_on graph_off clearg text line rect title
    textattr wait waitp getc penx peny hex frame time date seconds ticks confirm
    mathlib frame2 dbopen dbcreate dbclose dbwrite dbread dbpos dbseek dbbackup
    dbdelete event key pstate bstate mmnew mmfind mmopen mmclose mmputs mmgetl
    mmeof mmrewind mmdelete strstr bitmap sleep resetaot getsysval format
    seropen serclose sersend serrecv serdata textalign launch saveg restoreg
    serbuffsize malloc free settype typeof clipget clipset mmcount dbenum dbrec
    dbnrecs dbreadx dbwritex dbsize dbdelrec dbremrec dbarcrec dberase memcpy
    hookhard hookmenu exit strtoc ctostr getsd atexit textwidth version getsi
    sersenda serrecva unpack malloct getsm deepsleep dbgetcat dbsetcat
    dbcatname dbcreatex dbmoverec dbinfo dbtotalsize hooksilk hooksync serwait
    dbrename dbsetcatname dbwritexc dbgetappinfo dbsetappinfo dbreadxc
    dbmovecat""".split())
assert len(KEYWORDS) == 28 and len(BUILTINS) == 143

# class -> (colour, bold) as the page must show it
STYLES = {
    "literal": ("000080", False),
    "keyword": ("0000ff", False),
    "builtin": ("000000", True),
    "word": ("000000", False),
    "number": ("0000a0", False),
    "comment": ("008000", False),
    "punct": ("000000", False),
}

SPACE = frozenset(b"\t\n\v\f\r ")
DIGIT = frozenset(b"0123456789")
LETTER = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
ALNUM = DIGIT | LETTER


def scan(data):
    """Split bytes into [(class or None for whitespace, bytes)], up to the first NUL."""
    t = data.split(b"\0", 1)[0]
    n = len(t)
    at = lambda k: t[k] if k < n else 0  # noqa: E731  (0 plays the NUL)
    pieces, i = [], 0
    while i < n:
        j = i
        while j < n and t[j] in SPACE:
            j += 1
        if j > i:
            pieces.append((None, t[i:j]))
            i = j
            continue
        c, d = t[i], at(i + 1)
        if c == ord("/") and d in b"/$":
            j = t.find(b"\r", i)
            j, cls = (n if j < 0 else j), "comment"
        elif c == ord("/") and d == ord("*"):
            j = t.find(b"*/", i + 1)
            j, cls = (n if j < 0 else j + 2), "comment"
        elif c in DIGIT:
            cls, hexa, j = "number", False, i
            while at(j) in DIGIT:
                j += 1
                low = chr(at(j)).lower()
                if low == "e":
                    j += 1
                    if at(j) == ord("-"):
                        j += 1
                elif low == ".":
                    j += 1
                elif low == "x":
                    hexa, j = True, j + 1
                elif hexa and low in "abcdef":
                    j += 1
        elif c in LETTER or c in b"_#":
            j = i + 1
            while at(j) in ALNUM or at(j) == ord("_"):
                j += 1
            word = t[i:j].decode("latin-1")
            cls = "keyword" if word in KEYWORDS else "builtin" if word in BUILTINS else "word"
        elif c in b"\"'":
            cls, j = "literal", i + 1
            while j < n:
                if t[j] == ord("\\"):
                    j = min(j + 2, n)
                    continue
                j += 1
                if t[j - 1] == c:
                    break
        else:
            cls, j = "punct", i + 1
            while j < n and not (t[j] in ALNUM or t[j] in SPACE or t[j] in b"\"'_"):
                j += 1
        pieces.append((cls, t[i:j]))
        i = j
    return pieces


# Chromium's names for encodings that Python spells differently.
CODEC_ALIASES = {"windows-874": "cp874", "x-mac-cyrillic": "mac_cyrillic",
                 "macintosh": "mac_roman", "iso-8859-8-i": "iso8859-8"}


def decoder(charset):
    name = CODEC_ALIASES.get(charset.lower(), charset)
    probe = bytes(range(256))
    try:
        single_byte = len(probe.decode(name, errors="replace")) == 256
    except LookupError:
        return None
    if not single_byte:
        return lambda b: b.decode(name, errors="replace")
    # Browsers map holes in windows-125x to C1 controls, elsewhere to U+FFFD.
    hole = (lambda b: chr(b)) if charset.lower().startswith("windows-") else (lambda b: "\ufffd")

    def one(b):
        try:
            return bytes([b]).decode(name)
        except UnicodeDecodeError:
            return hole(b)
    table = [one(b) for b in range(256)]
    return lambda data: "".join(table[b] for b in data)


def expected_pieces(source, tabsize, decode):
    """[(text as the browser shows it, (colour, bold) or None)] for the <pre>."""
    out = []
    for cls, raw in scan(source):
        if cls is None:
            tab = b"\t" if tabsize == 0 else b" " * tabsize if tabsize > 0 else b""
            raw = raw.replace(b"\t", tab)
        text = decode(raw).replace("\r\n", "\n").replace("\r", "\n")
        out.append((text, None if cls is None else STYLES[cls]))
    return out


# ---------------------------------------------------------------- the browser

def find_chromium():
    for name in (os.environ.get("CHROMIUM"), "chromium", "chromium-browser"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def dump_dom(chromium, url, extra=()):
    profile = tempfile.mkdtemp(prefix="kv2html-chromium-")
    try:
        proc = subprocess.Popen(
            [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", *extra, "--dump-dom", url],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=CHROMIUM_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise RuntimeError(f"chromium timed out on {url}")
        if not out.strip():
            raise RuntimeError(f"chromium dumped nothing for {url} (status {proc.returncode})")
        return out.decode("utf-8")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


PROBE = """<html><body><pre id=probe></pre>
<iframe src="{src}" onload="var d = this.contentDocument, a = d.querySelector('a');
document.getElementById('probe').textContent = JSON.stringify(
  {{charset: d.characterSet, href: a ? a.href : null}})"></iframe></body></html>"""


def probe(chromium, page_url, workdir):
    """The encoding Chromium chose for the page, and its link as Chromium resolves it."""
    wrapper = pathlib.Path(workdir) / "probe.html"
    wrapper.write_text(PROBE.format(src=page_url.replace("&", "&amp;").replace('"', "&quot;")))
    dom = dump_dom(chromium, wrapper.as_uri(), ["--allow-file-access-from-files"])
    found = Page(dom).pre_by_id.get("probe")
    if not found:
        raise RuntimeError("probe page reported nothing")
    return json.loads(found)


class Page(html.parser.HTMLParser):
    """The parts of a dumped DOM that the checks look at."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
            "meta", "source", "track", "wbr"}

    def __init__(self, dom):
        super().__init__(convert_charrefs=True)
        self.stack = []          # (tag, attrs) of open elements
        self.title = None
        self.heading = None      # text of the first <b> outside <pre>
        self.links = []          # [href, text]
        self.pre_chars = []      # (char, colour, bold, italic) in the first <pre>
        self.pre_count = 0
        self.pre_by_id = {}
        self.feed(dom)
        self.close()

    def _inside(self, tag):
        return any(t == tag for t, _ in self.stack)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "pre":
            self.pre_count += 1
            if attrs.get("id"):
                self.pre_by_id[attrs["id"]] = ""
        if tag == "b" and self.heading is None and not self._inside("pre"):
            self.heading = ""
        if tag == "a":
            self.links.append([attrs.get("href"), ""])
        if tag not in self.VOID:
            self.stack.append((tag, attrs))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in self.VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        for k in range(len(self.stack) - 1, -1, -1):
            if self.stack[k][0] == tag:
                del self.stack[k:]
                break

    def handle_data(self, data):
        tags = [t for t, _ in self.stack]
        if tags and tags[-1] == "title":
            self.title = (self.title or "") + data
        if "b" in tags and not self._inside("pre") and self.heading is not None \
                and not self.links:
            self.heading += data
        if "a" in tags and self.links:
            self.links[-1][1] += data
        if "pre" in tags:
            pre = next(a for t, a in self.stack if t == "pre")
            if pre.get("id"):
                self.pre_by_id[pre["id"]] += data
            elif self.pre_count == 1:
                fonts = [a.get("color") for t, a in self.stack if t == "font"]
                colour = (fonts[-1] or "").lower() if fonts else None
                self.pre_chars.extend((ch, colour, "b" in tags, "i" in tags) for ch in data)


# ---------------------------------------------------------------- the checks

class Results:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}: {detail}")


def first_difference(a, b):
    k = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
    return f"at {k}: expected {b[max(0, k - 20):k + 20]!r}, shown {a[max(0, k - 20):k + 20]!r}"


def check_page(res, chromium, name, binary, cwd, args, typed, source_path, page_path, tabsize):
    run = subprocess.run([binary, *args], cwd=cwd, capture_output=True)
    if run.returncode != 0 or not page_path.is_file():
        res.check(f"{name}: conversion", False,
                  f"status {run.returncode}, stderr {run.stderr.decode(errors='replace')!r}")
        return
    page_url = page_path.as_uri()
    try:
        dom = dump_dom(chromium, page_url)
        info = probe(chromium, page_url, cwd)
    except (RuntimeError, OSError, ValueError) as err:
        res.check(f"{name}: browser", False, str(err))
        return
    page = Page(dom)
    decode = decoder(info["charset"])
    print(f"     {name}: Chromium decoded the page as {info['charset']}")
    if decode is None:
        res.check(f"{name}: text", False, f"no Python codec for {info['charset']}")
        return

    # text: the <pre> shows the source, tabs treated as asked, line ends as HTML reads them
    pieces = expected_pieces(source_path.read_bytes(), tabsize, decode)
    expected = "".join(text for text, _ in pieces)
    shown = "".join(ch for ch, *_ in page.pre_chars)
    res.check(f"{name}: text", shown == expected and page.pre_count == 1,
              first_difference(shown, expected))

    # styles: every character of a token carries its class's colour and weight
    problem, k = "", 0
    if shown == expected:
        for text, style in pieces:
            for ch in text:
                _, colour, bold, italic = page.pre_chars[k]
                k += 1
                if italic:
                    problem = problem or f"italic {ch!r} at {k - 1}"
                if style is not None and (colour, bold) != style:
                    problem = problem or (f"{text!r} shown as colour {colour} bold {bold}, "
                                          f"expected {style}")
    else:
        problem = "text differs, styles not compared"
    res.check(f"{name}: styles", not problem, problem)

    # heading: the path exactly as typed
    link_text = page.links[0][1] if page.links else None
    res.check(f"{name}: heading",
              page.title == typed and page.heading == typed and link_text == "plain text",
              f"title {page.title!r}, heading {page.heading!r}, link text {link_text!r}, "
              f"typed {typed!r}")

    # link: resolved against the page's URL it names the source beside the page,
    # and Chromium resolves it to the same URL
    href = page.links[0][0] if page.links else None
    ok, detail = False, f"href {href!r}"
    if href is not None:
        target = urllib.parse.urljoin(page_url, href)
        parts = urllib.parse.urlsplit(target)
        local = pathlib.Path(urllib.request.url2pathname(parts.path))
        ok = (parts.scheme == "file" and not parts.fragment and not parts.query
              and local.exists() and local.samefile(source_path)
              and urllib.parse.unquote(info["href"] or "") == urllib.parse.unquote(target))
        detail += f" resolves to {target!r} (Chromium: {info['href']!r}), source {source_path}"
    res.check(f"{name}: link", ok, detail)


def main(argv):
    if len(argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    binary = str(pathlib.Path(argv[1]).resolve())
    example = pathlib.Path(argv[2]).resolve()
    res = Results()
    chromium = find_chromium()
    if chromium is None:
        res.check("chromium", False,
                  "headless Chromium not found (install the Debian package: apt-get install chromium, "
                  "or set CHROMIUM to its path)")
        print(f"{res.passed} passed, {res.failed} failed")
        return 1

    with tempfile.TemporaryDirectory(prefix="kv2html-browser-") as tmp:
        tmp = pathlib.Path(tmp)

        demo_dir = tmp / "demo"
        demo_dir.mkdir()
        demo = demo_dir / example.name
        shutil.copyfile(example, demo)
        check_page(res, chromium, "demo", binary, demo_dir, [demo.name, "demo.html"],
                   demo.name, demo, demo_dir / "demo.html", 0)

        odd_dir = tmp / ODD_DIR
        odd_dir.mkdir()
        tricky = odd_dir / ODD_FILE
        tricky.write_bytes(TRICKY.read_bytes() + NUL_TAIL)
        page = odd_dir / (ODD_FILE + ".html")
        check_page(res, chromium, "tricky", binary, odd_dir, ["-4", tricky.name, page.name],
                   tricky.name, tricky, page, 4)

        page = odd_dir / "absolute & <page>.html"
        check_page(res, chromium, "tricky-abs", binary, odd_dir, ["-", str(tricky), str(page)],
                   str(tricky), tricky, page, -48)

    print(f"{res.passed} passed, {res.failed} failed")
    return 0 if res.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
