#!/usr/bin/env python3
"""Builds the benchmark corpus for kv2html in a scratch folder.

Files written (sizes are approximate; each file is cut at a line boundary):

  c_headers.kv       30 MiB of the C headers under /usr/include (*.h files,
                     no symlinks), concatenated in byte-wise sorted path order,
                     with every line ending turned into CR LF. Korvane line
                     comments end only at a carriage return, so with LF-only
                     lines the first // would swallow the rest of the file.
  korvane.kv         30 MiB of generated, dense Korvane code that uses every
                     token class. About an eighth of it is in sections with
                     LF-only lines, where // comments run on to the next
                     carriage return, so many spans run over 8 KiB; long
                     block comments and multi-line string literals do the
                     same in the CR LF parts.
  small.kv           ~10 KiB of the same kind of code, CR LF only, for start-up
                     cost.
  c_headers_big.kv   with --big: c_headers.kv ten times over, so that its
                     mix of tokens is exactly that of the 30 MiB file and only
                     the size differs.
  korvane_big.kv     with --big: 300 MiB of generated code (same generator,
                     other seed, so the same mix on average).

  manifest.json      generator version, seed, and size and SHA-256 of each
                     file, so runs on different days can be compared.

Everything is deterministic: the generated files depend only on the seed, and
the header files only on what is installed under /usr/include.

Usage: make_corpus.py [--dir DIR] [--seed SEED] [--big] [--force]
"""

import argparse
import hashlib
import json
import os
import random
import sys

GENERATOR_VERSION = 3
DEFAULT_DIR = "/tmp/kv2html-bench"
DEFAULT_SEED = 20240611

MIB = 1 << 20
SIZES = {
    "c_headers.kv": 30 * MIB,
    "korvane.kv": 30 * MIB,
    "small.kv": 10 * 1024,
    "c_headers_big.kv": 300 * MIB,
    "korvane_big.kv": 300 * MIB,
}
NORMAL_FILES = ["c_headers.kv", "korvane.kv", "small.kv"]
BIG_FILES = ["c_headers_big.kv", "korvane_big.kv"]
MANIFEST = "manifest.json"
HEADER_ROOT = "/usr/include"

# The language's reserved words, in the order kv2html keeps them.
KEYWORDS = [
    "int", "char", "string", "pointer", "float", "for", "while", "do",
    "return", "break", "continue", "include", "library", "define", "ifdef",
    "ifndef", "else", "if", "endif", "#include", "#define", "#ifdef",
    "#ifndef", "#else", "#endif", "false", "true", "null",
]

# The built-in functions, shown in bold.
BUILTINS = [
    "alert", "puts", "gets", "clear", "strlen", "substr", "strleft",
    "strright", "strupr", "strlwr", "cos", "sin", "tan", "acos", "asin",
    "atan", "cosh", "sinh", "tanh", "acosh", "asinh", "atanh", "exp", "log",
    "log10", "sqrt", "pow", "atan2", "rand", "random", "beep", "tone",
    "graph_on", "graph_off", "clearg", "text", "line", "rect", "title",
    "textattr", "wait", "waitp", "getc", "penx", "peny", "hex", "frame",
    "time", "date", "seconds", "ticks", "confirm", "mathlib", "frame2",
    "dbopen", "dbcreate", "dbclose", "dbwrite", "dbread", "dbpos", "dbseek",
    "dbbackup", "dbdelete", "event", "key", "pstate", "bstate", "mmnew",
    "mmfind", "mmopen", "mmclose", "mmputs", "mmgetl", "mmeof", "mmrewind",
    "mmdelete", "strstr", "bitmap", "sleep", "resetaot", "getsysval",
    "format", "seropen", "serclose", "sersend", "serrecv", "serdata",
    "textalign", "launch", "saveg", "restoreg", "serbuffsize", "malloc",
    "free", "settype", "typeof", "clipget", "clipset", "mmcount", "dbenum",
    "dbrec", "dbnrecs", "dbreadx", "dbwritex", "dbsize", "dbdelrec",
    "dbremrec", "dbarcrec", "dberase", "memcpy", "hookhard", "hookmenu",
    "exit", "strtoc", "ctostr", "getsd", "atexit", "textwidth", "version",
    "getsi", "sersenda", "serrecva", "unpack", "malloct", "getsm",
    "deepsleep", "dbgetcat", "dbsetcat", "dbcatname", "dbcreatex",
    "dbmoverec", "dbinfo", "dbtotalsize", "hooksilk", "hooksync", "serwait",
    "dbrename", "dbsetcatname", "dbwritexc", "dbgetappinfo", "dbsetappinfo",
    "dbreadxc", "dbmovecat",
]
assert len(KEYWORDS) == 28 and len(BUILTINS) == 143

TYPES = ["int", "char", "string", "pointer", "float"]

# Identifiers: mostly short, some that look like keywords or built-ins but
# are not (case differs, or a suffix), some with underscores and digits.
IDENTS = [
    "i", "j", "k", "n", "x", "y", "z", "a", "b", "c", "p", "q", "s", "t",
    "len", "cnt", "idx", "buf", "tmp", "acc", "sum", "res", "val", "ptr",
    "cur", "prev", "next", "head", "tail", "left", "right", "top", "lo", "hi",
    "w", "h", "dx", "dy", "x0", "y1", "col", "row", "rec", "db", "fh", "msg",
    "_tmp", "__n", "max_len", "min_w", "err_code", "is_open", "pos_2",
    "Int", "INT", "Strlen", "strlen2", "strle", "log10x", "Time", "keys",
    "texts", "lines", "whiles", "format_s", "NULL", "True", "count_", "a1b2",
]

NUMBERS_COMMON = [
    "0", "1", "2", "3", "4", "7", "8", "10", "16", "42", "100", "255",
    "256", "1000", "4096", "65535",
]
NUMBERS_SHAPED = [
    "0x1F", "0x7f", "0x0", "0x3C", "0xA", "0xFF", "1.5e-3", "2.5", "3.",
    "0.25", "1e10", "6.02E23", "12x4", "1e+5", "10L", "9.81", "3.14159",
    "1E-9", "0.5", "100.0", "7e3",
]

WORDS = [
    "the", "value", "of", "buffer", "is", "not", "checked", "here", "when",
    "count", "reaches", "zero", "record", "file", "open", "close", "read",
    "write", "each", "line", "then", "again", "until", "end", "first", "last",
    "page", "screen", "pen", "key", "time", "size", "table", "entry", "list",
    "caller", "owns", "returns", "null", "if", "fails", "see", "above",
    "below", "note", "todo", "fixme", "keep", "this", "fast", "slow", "path",
]
# Comment and literal text also carries markup characters and 8-bit bytes.
SPICE = [
    "a < b", "x > 0", "&&", "&", "<br>", "<tag attr=\"1\">", "->", "<<", ">>",
    "&amp;", "caf\u00e9", "na\u00efve", "\u00a9 2024", "\u2192", "<=", ">=",
    "a & b", "'quoted'", "\"dq\"", "#define", "/* nested?", "100%",
]
STRING_ESCAPES = ["\\n", "\\t", "\\\"", "\\\\", "\\'", "\\0", "\\r", "\\<"]
CHAR_LITERALS = [
    "'a'", "'Z'", "'0'", "' '", "'\\n'", "'\\t'", "'\\''", "'\\\\'", "'<'",
    "'>'", "'&'", "'\"'", "'\\0'", "'#'", "'/'",
]
ASSIGN_OPS = ["=", "=", "=", "+=", "-=", "*=", "/=", "%=", "<<=", ">>=",
              "&=", "|="]
BINARY_OPS = ["+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=",
              "&&", "||", "&", "|", "^", "<<", ">>"]
COMPARE_OPS = ["<", ">", "<=", ">=", "==", "!=", "<", "<"]


class KorvaneGen:
    """Random but deterministic Korvane source, one unit at a time."""

    def __init__(self, seed):
        self.r = random.Random(seed)
        self.fn_count = 0

    # -- small pieces ---------------------------------------------------

    def ident(self):
        return self.r.choice(IDENTS)

    def number(self):
        if self.r.random() < 0.6:
            return self.r.choice(NUMBERS_COMMON)
        return self.r.choice(NUMBERS_SHAPED)

    def text_words(self, lo, hi):
        r = self.r
        parts = []
        for _ in range(r.randint(lo, hi)):
            parts.append(r.choice(SPICE) if r.random() < 0.15 else r.choice(WORDS))
        return " ".join(parts)

    def string_literal(self):
        r = self.r
        parts = []
        for _ in range(r.randint(1, 6)):
            x = r.random()
            if x < 0.55:
                parts.append(r.choice(WORDS))
            elif x < 0.8:
                parts.append(r.choice(STRING_ESCAPES))
            elif x < 0.9:
                parts.append(r.choice(BUILTINS))
            else:
                # Escape backslashes and double quotes so the literal
                # still ends where it should.
                parts.append(r.choice(SPICE).replace("\\", "\\\\").replace('"', '\\"'))
        return '"' + " ".join(parts) + '"'

    def operand(self, depth):
        r = self.r
        x = r.random()
        if x < 0.38:
            return self.ident()
        if x < 0.62:
            return self.number()
        if x < 0.74 and depth < 2:
            return self.call(depth + 1)
        if x < 0.80:
            return self.string_literal()
        if x < 0.85:
            return r.choice(CHAR_LITERALS)
        if x < 0.90 and depth < 2:
            return "(" + self.expr(depth + 1) + ")"
        if x < 0.94:
            return self.ident() + "[" + self.operand(depth + 1) + "]"
        if x < 0.97:
            return r.choice(["-", "!", "~", "*", "&"]) + self.ident()
        if r.random() < 0.7:
            return r.choice(["true", "false", "null"])
        return r.choice(KEYWORDS)  # so that every keyword occurs

    def expr(self, depth=0):
        r = self.r
        out = self.operand(depth)
        for _ in range(r.choice([0, 0, 1, 1, 1, 2, 2, 3])):
            op = r.choice(BINARY_OPS)
            sep = "" if r.random() < 0.25 else " "
            out += sep + op + sep + self.operand(depth)
        return out

    def call(self, depth=0):
        r = self.r
        name = r.choice(BUILTINS) if r.random() < 0.8 else self.ident()
        args = ", ".join(self.expr(depth + 1) for _ in range(r.choice([0, 1, 1, 2, 2, 3])))
        return name + "(" + args + ")"

    def cond(self):
        r = self.r
        c = self.operand(1) + " " + r.choice(COMPARE_OPS) + " " + self.operand(1)
        if r.random() < 0.3:
            c += " " + r.choice(["&&", "||"]) + " " + self.ident() + " " + \
                r.choice(COMPARE_OPS) + " " + self.number()
        return c

    def trailing_comment(self):
        # Always a space before //: directly after punctuation it would not
        # start a comment but join the punctuation run.
        return " // " + self.text_words(1, 8)

    # -- statements -----------------------------------------------------

    def simple_statement(self):
        r = self.r
        x = r.random()
        if x < 0.22:
            s = r.choice(TYPES) + " " + self.ident()
            if r.random() < 0.2:
                s += "[" + self.number() + "]"
            if r.random() < 0.75:
                s += " = " + self.expr()
            s += ";"
        elif x < 0.55:
            s = self.ident() + " " + r.choice(ASSIGN_OPS) + " " + self.expr() + ";"
        elif x < 0.80:
            s = self.call() + ";"
        elif x < 0.87:
            s = self.ident() + r.choice(["++", "--"]) + ";"
        elif x < 0.93:
            s = "return " + self.expr() + ";"
        elif x < 0.96:
            s = r.choice(["break;", "continue;", "return;"])
        else:
            s = self.ident() + "=" + self.expr() + ";"  # dense, no spaces
        if r.random() < 0.12:
            s += self.trailing_comment()
        return s

    def block(self, lines, depth, budget):
        """Appends statements at indentation depth; budget bounds the size."""
        r = self.r
        ind = "\t" * depth
        n = r.randint(2, 7)
        for _ in range(n):
            if budget <= 0:
                break
            x = r.random()
            if x < 0.72 or depth >= 4:
                lines.append(ind + self.simple_statement())
                budget -= 1
            elif x < 0.80:
                lines.append(ind + "if (" + self.cond() + ") {")
                budget = self.block(lines, depth + 1, budget - 1)
                if r.random() < 0.4:
                    lines.append(ind + "} else {")
                    budget = self.block(lines, depth + 1, budget - 1)
                lines.append(ind + "}")
            elif x < 0.87:
                v = self.ident()
                lines.append(ind + "for (" + v + " = 0; " + v + " < " + self.operand(1) +
                             "; " + v + "++) {")
                budget = self.block(lines, depth + 1, budget - 1)
                lines.append(ind + "}")
            elif x < 0.92:
                lines.append(ind + "while (" + self.cond() + ") {")
                budget = self.block(lines, depth + 1, budget - 1)
                lines.append(ind + "}")
            elif x < 0.95:
                lines.append(ind + "do {")
                budget = self.block(lines, depth + 1, budget - 1)
                lines.append(ind + "} while (" + self.cond() + ");")
            elif x < 0.98:
                lines.append(ind + "/* " + self.text_words(2, 10) + " */")
            else:
                lines.append("")
        return budget

    # -- units ----------------------------------------------------------

    def doc_comment(self, lines):
        r = self.r
        lines.append("/*")
        for _ in range(r.randint(1, 5)):
            lines.append(" * " + self.text_words(3, 12))
        lines.append(" */")

    def preprocessor(self, lines):
        r = self.r
        for _ in range(r.randint(1, 4)):
            x = r.random()
            if x < 0.35:
                lines.append('#include "' + r.choice(WORDS) + '.kv"')
            elif x < 0.5:
                lines.append("#include <" + r.choice(WORDS) + ">")
            elif x < 0.8:
                lines.append("#define " + r.choice(IDENTS).upper() + " " + self.number())
            elif x < 0.9:
                lines.append("library \"" + r.choice(["mathlib", "graph", "db", "serial"]) + "\"")
            elif x < 0.95:
                lines.append("#ifdef DEBUG")
                lines.append("\t" + self.call() + ";")
                lines.append("#else")
                lines.append("#define TRACE 0")
                lines.append("#endif")
            else:
                lines.append("#ifndef " + r.choice(IDENTS).upper())
                lines.append("#define " + r.choice(IDENTS).upper() + " " + self.string_literal())
                lines.append("#endif")

    def function(self, lines):
        r = self.r
        self.fn_count += 1
        if r.random() < 0.5:
            self.doc_comment(lines)
        params = ", ".join(r.choice(TYPES) + " " + self.ident()
                           for _ in range(r.randint(0, 3)))
        name = r.choice(["do", "get", "set", "draw", "calc", "read", "put"]) + "_" + \
            r.choice(WORDS) + str(self.fn_count)
        lines.append(r.choice(TYPES) + " " + name + "(" + params + ") {")
        self.block(lines, 1, r.randint(6, 40))
        lines.append("}")
        lines.append("")

    def long_block_comment(self, lines):
        # Roughly 9-16 KiB: more than the writer's buffer holds.
        r = self.r
        lines.append("/* " + self.text_words(4, 8))
        size = 0
        target = r.randint(9 * 1024, 16 * 1024)
        while size < target:
            s = "   " + self.text_words(6, 14)
            lines.append(s)
            size += len(s) + 2
        lines.append("*/")

    def long_string(self, lines):
        # A literal that runs over many lines, longer than the buffer.
        r = self.r
        first = "string help_text" + str(self.fn_count) + ' = "'
        size = 0
        target = r.randint(9 * 1024, 12 * 1024)
        body = []
        while size < target:
            s = self.text_words(5, 12).replace("\\", "\\\\").replace('"', '\\"') + "\\n"
            body.append(s)
            size += len(s) + 2
        body[0] = first + body[0]
        body[-1] += '";'
        lines.extend(body)

    def section(self, allow_long):
        """One section as (text, line ending). Most use CR LF; some use LF
        alone, and then a // comment in it runs to the next carriage return."""
        r = self.r
        lines = []
        lf_only = allow_long and r.random() < 0.06
        if lf_only and r.random() < 0.5:
            # Starts with a line comment: the whole section is one comment.
            lines.append("// " + self.text_words(3, 10))
        x = r.random()
        if allow_long and not lf_only and x < 0.01:
            self.long_block_comment(lines)
        elif allow_long and not lf_only and x < 0.02:
            self.long_string(lines)
        elif x < 0.15:
            self.preprocessor(lines)
        count = r.randint(3, 8) if lf_only else r.randint(1, 3)
        for _ in range(count):
            self.function(lines)
        eol = "\n" if lf_only else "\r\n"
        return eol.join(lines) + eol

    def generate(self, target, allow_long=True):
        parts = []
        total = 0
        while total < target:
            s = self.section(allow_long).encode("utf-8")
            parts.append(s)
            total += len(s)
        # The last section always ends in CR LF, so no comment runs off the end.
        parts.append(b"\r\n")
        return b"".join(parts)


def korvane_corpus(seed, size):
    return KorvaneGen(seed).generate(size)


def small_corpus(seed, size):
    data = KorvaneGen(str(seed) + "-small").generate(size, allow_long=False)
    # Cut at the last CR LF within size, so the file is about size bytes.
    cut = data.rfind(b"\r\n", 0, size)
    return data[:cut + 2] if cut > 0 else data


def header_paths(root=HEADER_ROOT):
    """All regular *.h files below root, by byte-wise path order."""
    paths = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            if not name.endswith(".h"):
                continue
            p = os.path.join(dirpath, name)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            paths.append(os.path.relpath(p, root))
    paths.sort(key=os.fsencode)
    return paths


def header_with_crlf(path):
    """The header at path with every line end made CR LF and a last one added
    if missing, or None if it holds a NUL, which would end kv2html's text
    early."""
    with open(path, "rb") as f:
        data = f.read()
    if b"\0" in data:
        return None
    data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    if not data.endswith(b"\r\n"):
        data += b"\r\n"
    return data


def headers_corpus(size, root=HEADER_ROOT):
    """Headers joined in sorted order (starting the list again if it runs
    out), with CR LF line ends, cut at a line end near size bytes."""
    paths = header_paths(root)
    if not paths:
        sys.exit(f"make_corpus: no *.h files under {root}")
    parts = []
    total = 0
    i = 0
    while total < size:
        data = header_with_crlf(os.path.join(root, paths[i % len(paths)]))
        i += 1
        if data is None:
            continue
        parts.append(data)
        total += len(data)
    data = b"".join(parts)
    cut = data.rfind(b"\r\n", 0, size)
    return data[:cut + 2]


def build_file(name, seed):
    size = SIZES[name]
    if name == "c_headers.kv":
        return headers_corpus(size)
    if name == "c_headers_big.kv":
        one = headers_corpus(SIZES["c_headers.kv"])
        return one * max(1, size // len(one))
    if name.startswith("korvane"):
        return korvane_corpus(f"{seed}-{name}", size)
    if name == "small.kv":
        return small_corpus(seed, size)
    raise ValueError(name)


def load_manifest(directory):
    try:
        with open(os.path.join(directory, MANIFEST)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def is_current(directory, name, seed, manifest):
    """True if name exists and was built by this generator and seed."""
    if manifest is None or manifest.get("version") != GENERATOR_VERSION \
            or manifest.get("seed") != seed:
        return False
    entry = manifest.get("files", {}).get(name)
    path = os.path.join(directory, name)
    return entry is not None and os.path.isfile(path) and \
        os.path.getsize(path) == entry["size"]


def ensure_corpus(directory=DEFAULT_DIR, seed=DEFAULT_SEED, big=False, force=False,
                  log=print):
    """Builds the missing or stale files; returns {name: path}."""
    repo = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    if os.path.commonpath([repo, os.path.realpath(directory)]) == repo:
        sys.exit("make_corpus: the corpus belongs in a scratch folder, not in the repository")
    os.makedirs(directory, exist_ok=True)
    manifest = load_manifest(directory)
    if manifest is None or manifest.get("version") != GENERATOR_VERSION \
            or manifest.get("seed") != seed:
        manifest = {"version": GENERATOR_VERSION, "seed": seed, "files": {}}
    names = NORMAL_FILES + (BIG_FILES if big else [])
    for name in names:
        if not force and is_current(directory, name, seed, manifest):
            continue
        log(f"make_corpus: building {name} ...")
        data = build_file(name, seed)
        path = os.path.join(directory, name)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        manifest["files"][name] = {
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
        }
        with open(os.path.join(directory, MANIFEST), "w") as f:
            json.dump(manifest, f, indent=1, sort_keys=True)
        log(f"make_corpus: {name}: {len(data)} bytes")
    return {name: os.path.join(directory, name) for name in names}


def main():
    ap = argparse.ArgumentParser(description="Build the kv2html benchmark corpus.")
    ap.add_argument("--dir", default=DEFAULT_DIR, help=f"scratch folder (default {DEFAULT_DIR})")
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED)
    ap.add_argument("--big", action="store_true", help="also build the 300 MiB files")
    ap.add_argument("--force", action="store_true", help="rebuild even if up to date")
    args = ap.parse_args()
    ensure_corpus(args.dir, args.seed, args.big, args.force)


if __name__ == "__main__":
    main()
