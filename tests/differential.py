"""Compare the kv2html binary with the Python model on many sources.

Usage:
    python3 tests/differential.py BINARY [--cases N] [--seed S] [--case I]
    python3 tests/differential.py BINARY --files F [F ...]
    python3 tests/differential.py BINARY --windows [--cases N] ...

With --windows the program is a Windows build: names are those Windows allows,
some written with backslashes (a "/" in the link), messages may end in CR LF,
and the checks that need POSIX files (/dev/full, /dev/stdin, a FIFO) are left out.

Without --files: a table of command-line checks, then N generated sources
(seeded, so a run can be repeated; --case I repeats just case I). Each
source is written to a temporary file, sometimes under a directory whose
name needs escaping, and converted to standard output or to an output
file; the page, standard error and exit status are compared with the
model. With --files: each file is converted with tab widths 0 and 4 into a
temporary output file and compared with the model's page, also on disk.

Failing sources are kept under $TMPDIR/kv2html-diff-failures/.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_model as model  # noqa: E402

TIMEOUT = 20
FAIL_DIR = os.path.join(tempfile.gettempdir(), "kv2html-diff-failures")

# --- Building blocks for sources ----------------------------------------------

NEAR_MISSES = [
    b"Strlen", b"strle", b"strlen2", b"Int", b"INT", b"log10x", b"graph_",
    b"#", b"#includ", b"#includes", b"_x", b"x_1", b"includes", b"If",
    b"truee", b"nul", b"dbmovecatx", b"__", b"a#b", b"##define", b"_strlen",
    b"graph_on_", b"Null", b"TRUE", b"x", b"i", b"n2", b"#int",
]
NUMBERS = [
    b"1.5e-3", b"0x1F", b"0xFF", b"1e+5", b"12x4", b"3.", b".5", b"10L",
    b"1E-2", b"0X1f", b"9e", b"7e-", b"1..2", b"1.2.3", b"0xabcdefg",
    b"12e-x", b"0x1e-5", b"42", b"0", b"1x", b"3.e5", b"5-3", b"1_000",
    b"0b101", b"0xaBcD", b"1e--2", b"2E", b"0x", b"1ex", b"08", b"1.5F",
]
COMMENTS = [
    b"// note", b"/$ dollar", b"/*/", b"/* a */", b"/**/", b"/* multi\r\nline */",
    b"/* unterminated", b"// to end\n still comment", b"//", b"/$", b"/*",
    b"/* * / */", b"/* x **/", b"/* <b>&amp;</b> */", b"// strlen int \t tab",
    b"/*\t*/", b"/* nested /* */ */", b"/$/*", b"//\r", b"/*/ */",
]
LITERALS = [
    b'"abc"', b"'c'", b'"a\\"b"', b"'\\''", b'"it\'s"', b"'say \"hi\"'",
    b'"\\\\"', b'"unterminated', b'"ends with backslash\\', b'"multi\r\nline"',
    b'""', b"''", b'"tab\there"', b'"<&>"', b"'\\", b'"\\\n"', b"'strlen'",
    b'"/* no */"', b'"\xff\x80"', b'"a\\\\"b"',
]
PUNCT = [
    b";", b"(", b")", b"{", b"}", b"=", b"==", b"/=", b"+", b"-", b"*", b"/",
    b"&&", b"<", b">", b"<=", b"->", b"&", b"%", b",", b".", b"[", b"]",
    b"!", b"|", b"\\", b"@", b"$", b"?", b":", b"~", b"^", b"`", b"/#", b";//",
    b"*/", b"<<>>", b"&lt;",
]
SPACES = [
    b" ", b"\t", b"\r\n", b"\n", b"\r", b"\t\t", b"\x0b", b"\x0c", b"  ",
    b"\n\t\t", b" \t ", b"\r\n\t",
]
FUZZ_ALPHABET = b"/*$\"'\\\r\n\t 0123456789eExXaAfF.-+#_<>&;(){}sintrl\x00\x80\xff"

TABSIZES = [0, 4, 1, 8, -1, -48, 68, 79, -100]

TRICKY_DIRS = [
    b"with space",
    b"a&b<c>d\"e",
    b"h#sh%pct?q='x'",
    b"hi\xe9\xff bytes",
]
# Windows takes no < > " ? in a name, and names are Unicode.
WINDOWS_TRICKY_DIRS = [
    b"with space",
    b"a&b'c;d",
    b"h#sh%pct=x",
    "é-ü 日本".encode(),
]
WINDOWS = False  # set by --windows


def tab_option(tabsize, rng):
    """An option argument that sets `tabsize`."""
    if tabsize == -48:
        return b"-"
    b = tabsize + 48
    if b < 0:
        b += 256
    assert 1 <= b <= 255
    tail = b"" if rng.random() < 0.8 else rng.choice([b"2", b"xyz", b"-"])
    return b"-" + bytes([b]) + tail


def piece(rng):
    r = rng.random()
    if r < 0.12:
        return rng.choice(model.KEYWORD_LIST)
    if r < 0.24:
        return rng.choice(model.BUILTIN_LIST)
    if r < 0.32:
        return rng.choice(NEAR_MISSES)
    if r < 0.44:
        return rng.choice(NUMBERS)
    if r < 0.52:
        return rng.choice(COMMENTS)
    if r < 0.60:
        return rng.choice(LITERALS)
    if r < 0.78:
        return rng.choice(PUNCT)
    if r < 0.95:
        return rng.choice(SPACES)
    if r < 0.996:
        return bytes(rng.randrange(128, 256) for _ in range(rng.randint(1, 3)))
    return b"\0"


def long_source(rng):
    n = rng.randint(8000, 24000)
    kind = rng.randrange(7)
    if kind == 0:
        body = b"/* " + bytes(rng.choice(b"ab <>&*\t\r\n") for _ in range(n)) + b" */"
    elif kind == 1:
        body = b"\t" * n
    elif kind == 2:
        body = b'"' + b"x<" * (n // 2) + b'"'
    elif kind == 3:
        body = b"// " + b"&" * n
    elif kind == 4:
        body = b"w" * n
    elif kind == 5:
        body = b";<" * (n // 2)
    else:
        body = b"1" * n
    return piece(rng) + b" " + body + b"\r\n" + piece(rng) + b"\t\tint x;"


def make_source(rng):
    r = rng.random()
    if r < 0.02:
        return b""
    if r < 0.07:
        return long_source(rng)
    if r < 0.15:
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 400)))
    if r < 0.30:
        return bytes(rng.choice(FUZZ_ALPHABET) for _ in range(rng.randint(1, 120)))
    parts = []
    for _ in range(rng.randint(1, 80)):
        parts.append(piece(rng))
        if rng.random() < 0.5:
            parts.append(rng.choice(SPACES))
    return b"".join(parts)


# --- Running and comparing ------------------------------------------------------

def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n if len(a) != len(b) else -1


def describe_difference(expected, actual):
    i = first_difference(expected, actual)
    lo = max(0, i - 40)
    return ("first difference at byte %d (expected %d bytes, got %d)\n"
            "    expected: %r\n    actual:   %r"
            % (i, len(expected), len(actual), expected[lo:i + 40], actual[lo:i + 40]))


def keep_failure(name, source):
    os.makedirs(FAIL_DIR, exist_ok=True)
    path = os.path.join(FAIL_DIR, name + ".kv")
    with open(path, "wb") as f:
        f.write(source)
    return path


def run(binary, args, cwd=None, stdin=None):
    proc = subprocess.run([binary] + args, cwd=cwd, input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT)
    if WINDOWS:  # standard error is in text mode there
        proc.stderr = proc.stderr.replace(b"\r\n", b"\n")
    return proc


def run_case(binary, work, index, seed):
    """Returns None on agreement, or a text describing the disagreement."""
    rng = random.Random("%d:%d" % (seed, index))
    source = make_source(rng)
    tabsize = rng.choice(TABSIZES)
    if rng.random() < 0.35:
        cwd = os.path.join(work, rng.choice(TRICKY_DIRS))
        src_arg = os.path.join(rng.choice(TRICKY_DIRS), b"src %d.kv" % index)
        if WINDOWS and rng.random() < 0.5:
            src_arg = src_arg.replace(b"/", b"\\")
    else:
        cwd = work
        src_arg = os.path.join(work, b"src%d.kv" % index)
    src_path = os.path.join(cwd, src_arg.replace(b"\\", b"/"))
    with open(src_path, "wb") as f:
        f.write(source)

    opt = [] if (tabsize == 0 and rng.random() < 0.5) else [tab_option(tabsize, rng)]
    to_file = rng.random() < 0.3
    out_path = os.path.join(work, b"out%d.html" % index)
    if to_file:
        with open(out_path, "wb") as f:
            f.write(b"old contents that must go " * 100)
        args = (opt + [src_arg, out_path]) if rng.random() < 0.5 else ([src_arg] + opt + [out_path])
    else:
        args = opt + [src_arg]

    try:
        proc = run(binary, args, cwd=cwd)
    except subprocess.TimeoutExpired:
        return "timed out; args %r" % (args,), source
    expected = model.render(source, tabsize, src_arg, WINDOWS)
    problems = []
    if proc.returncode != 0:
        problems.append("exit status %d" % proc.returncode)
    if proc.stderr:
        problems.append("stderr %r" % proc.stderr[:200])
    if to_file:
        if proc.stdout:
            problems.append("stdout not empty: %r" % proc.stdout[:200])
        with open(out_path, "rb") as f:
            actual = f.read()
        os.remove(out_path)
    else:
        actual = proc.stdout
    if actual != expected:
        problems.append(describe_difference(expected, actual))
    os.remove(src_path)
    if problems:
        return ("tabsize %d, args %r\n  " % (tabsize, args)) + "\n  ".join(problems), source
    return None, source


# --- Command-line table ------------------------------------------------------------

def cli_checks(binary, work):
    """Fixed command-line situations. Returns a list of failure texts."""
    src = os.path.join(work, b"cli.kv")
    source = b"int\tx;\n\tstrlen(s);\n"
    with open(src, "wb") as f:
        f.write(source)
    out = os.path.join(work, b"cli-out.html")
    missing = os.path.join(work, b"no such file.kv")
    usage = model.USAGE

    def page(tabsize, title=src, text=source):
        return model.render(text, tabsize, title)

    def unable(path):
        return b"Unable to open '" + path + b"'\n"

    # (name, args, stdin, expected stdout, expected stderr, status,
    #  expected contents of `out` afterwards or None for "does not exist",
    #  or ... for "not checked")
    cases = [
        ("no arguments", [], None, b"", usage, 1, None),
        ("options only", [b"-4", b"-"], None, b"", usage, 1, None),
        ("option then source", [b"-4", src], None, page(4), b"", 0, None),
        ("only first byte after dash counts", [b"-12", src], None, page(1), b"", 0, None),
        ("lone dash removes tabs", [b"-", src], None, page(-48), b"", 0, None),
        ("-tabsize is 68", [b"-tabsize", src], None, page(68), b"", 0, None),
        ("high byte is negative", [b"-\xc8", src], None, page(-104), b"", 0, None),
        ("later option wins", [b"-4", b"-2", src], None, page(2), b"", 0, None),
        ("option after output ignored", [src, out, b"-4"], None, b"", b"", 0, page(0)),
        ("option before output used", [src, b"-4", out], None, b"", b"", 0, page(4)),
        ("extra argument ignored", [src, out, missing], None, b"", b"", 0, page(0)),
        ("missing source", [missing], None, b"", unable(missing), 1, None),
        ("missing source leaves output alone", [missing, out], None, b"", unable(missing), 1, None),
        ("empty source argument", [b""], None, b"", unable(b""), 1, None),
        ("directory as source", [work], None, b"", unable(work), 1, None),
        ("output cannot be opened", [src, os.path.join(missing, b"x.html")], None, b"",
         unable(os.path.join(missing, b"x.html")), 1, None),
        ("write failure on output file", [src, b"/dev/full"], None, b"",
         b"Unable to write '/dev/full'\n", 1, None),
        ("source read from a pipe", [b"-4", b"/dev/stdin"], b"if (a<b)\treturn;" * 3000,
         model.render(b"if (a<b)\treturn;" * 3000, 4, b"/dev/stdin"), b"", 0, None),
    ]
    if WINDOWS:
        cases = [c for c in cases if b"/dev/full" not in c[1] and b"/dev/stdin" not in c[1]]
    failures = []
    for name, args, stdin, want_out, want_err, want_status, want_file in cases:
        if os.path.exists(out):
            os.remove(out)
        try:
            proc = run(binary, args, stdin=stdin)
        except subprocess.TimeoutExpired:
            failures.append("%s: timed out" % name)
            continue
        problems = []
        if proc.returncode != want_status:
            problems.append("exit status %d, expected %d" % (proc.returncode, want_status))
        if proc.stderr != want_err:
            problems.append("stderr %r, expected %r" % (proc.stderr[:200], want_err))
        if proc.stdout != want_out:
            problems.append("stdout: " + describe_difference(want_out, proc.stdout))
        if want_file is None and os.path.exists(out):
            problems.append("output file was created")
        elif want_file is not None:
            if not os.path.exists(out):
                problems.append("output file missing")
            else:
                with open(out, "rb") as f:
                    got = f.read()
                if got != want_file:
                    problems.append("output file: " + describe_difference(want_file, got))
        if problems:
            failures.append("%s, args %r\n  %s" % (name, args, "\n  ".join(problems)))

    # An existing output file stays untouched when the source is missing.
    with open(out, "wb") as f:
        f.write(b"keep me")
    run(binary, [missing, out])
    with open(out, "rb") as f:
        if f.read() != b"keep me":
            failures.append("missing source: existing output file was touched")
    # A longer old output file is cut to the page's length.
    with open(out, "wb") as f:
        f.write(b"x" * 100000)
    run(binary, [src, out])
    with open(out, "rb") as f:
        if f.read() != page(0):
            failures.append("old output file was not truncated to the page")
    os.remove(out)
    # The source named as its own output is replaced by its page.
    same = os.path.join(work, b"same.kv")
    with open(same, "wb") as f:
        f.write(source)
    run(binary, [same, same])
    with open(same, "rb") as f:
        if f.read() != page(0, title=same):
            failures.append("source named as output: not replaced by its page")
    os.remove(same)
    if WINDOWS:
        os.remove(src)
        return len(cases) + 3, failures
    # Standard output that cannot be written.
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([binary, src], stdout=full, stderr=subprocess.PIPE, timeout=TIMEOUT)
    if proc.returncode != 1 or proc.stderr != b"Unable to write to standard output\n":
        failures.append("stdout on /dev/full: status %d, stderr %r" % (proc.returncode, proc.stderr))
    # A FIFO as source is read to its end.
    fifo = os.path.join(work, b"fifo.kv")
    os.mkfifo(fifo)
    text = b"char c = 'x'; // fifo\r\n" * 2000
    proc = subprocess.Popen([binary, fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(fifo, "wb") as f:
        f.write(text)
    got, err = proc.communicate(timeout=TIMEOUT)
    if proc.returncode != 0 or err or got != model.render(text, 0, fifo):
        failures.append("FIFO source: status %d, stderr %r, %s" % (
            proc.returncode, err, describe_difference(model.render(text, 0, fifo), got)))
    os.remove(fifo)
    os.remove(src)
    return len(cases) + 5, failures


# --- Whole files -----------------------------------------------------------------

def files_equal(path_a, path_b):
    """Returns -1 if equal, else the offset of the first difference."""
    offset = 0
    with open(path_a, "rb") as a, open(path_b, "rb") as b:
        while True:
            x = a.read(1 << 20)
            y = b.read(1 << 20)
            if x != y:
                return offset + first_difference(x, y)
            if not x:
                return -1
            offset += len(x)


def check_file(binary, work, path, tabsize):
    title = os.fsencode(path)
    with open(path, "rb") as f:
        source = f.read()
    expected_path = os.path.join(work, b"expected.html")
    actual_path = os.path.join(work, b"actual.html")
    with open(expected_path, "wb") as f:
        model.render_to(f.write, source, tabsize, title)
    del source
    args = ([b"-4"] if tabsize == 4 else []) + [title, actual_path]
    proc = run(binary, args)
    problems = []
    if proc.returncode != 0 or proc.stderr or proc.stdout:
        problems.append("status %d, stderr %r, stdout %r" % (proc.returncode, proc.stderr[:200], proc.stdout[:200]))
    at = files_equal(expected_path, actual_path)
    if at >= 0:
        with open(expected_path, "rb") as e, open(actual_path, "rb") as a:
            lo = max(0, at - 40)
            e.seek(lo)
            a.seek(lo)
            problems.append("first difference at byte %d\n    expected: %r\n    actual:   %r"
                            % (at, e.read(80), a.read(80)))
    return problems


# --- Main -------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--cases", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--case", type=int, default=None, help="run only this case index")
    ap.add_argument("--files", nargs="+", default=None)
    ap.add_argument("--windows", action="store_true", help="the program is a Windows build")
    opts = ap.parse_args()
    global WINDOWS, TRICKY_DIRS
    if opts.windows:
        WINDOWS = True
        TRICKY_DIRS = WINDOWS_TRICKY_DIRS
    binary = os.path.abspath(opts.binary)

    passed = failed = 0
    work = tempfile.mkdtemp(prefix="kv2html-diff-").encode()
    try:
        if opts.files:
            for path in opts.files:
                for tabsize in (0, 4):
                    problems = check_file(binary, work, path, tabsize)
                    if problems:
                        failed += 1
                        print("FAIL %s, tabsize %d\n  %s" % (path, tabsize, "\n  ".join(problems)))
                    else:
                        passed += 1
        else:
            for d in TRICKY_DIRS:
                for sub in TRICKY_DIRS:
                    os.makedirs(os.path.join(work, d, sub), exist_ok=True)
            if opts.case is None:
                count, failures = cli_checks(binary, work)
                for text in failures:
                    print("FAIL command line: " + text)
                failed += len(failures)
                passed += count - len(failures)
            indices = [opts.case] if opts.case is not None else range(opts.cases)
            for index in indices:
                problem, source = run_case(binary, work, index, opts.seed)
                if problem:
                    failed += 1
                    kept = keep_failure("seed%d-case%d" % (opts.seed, index), source)
                    print("FAIL seed %d case %d (source kept in %s)\n  %s" % (opts.seed, index, kept, problem))
                else:
                    passed += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
