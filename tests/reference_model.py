"""Plain Python model of kv2html, used to check the real program.

Written straight from the program's rules, one step at a time, with no
cleverness: a text is walked once, split into whitespace runs and tokens,
and each piece is written to the page as the page writer would write it.

    render(source, tabsize, title[, windows]) -> bytes of the whole page
    render_to(write, source, tabsize, title[, windows]) -> same, streamed through write()
    parse_args(args) -> (tabsize, source, output_or_None), or None for usage
"""

import re


# --- Fixed tables -----------------------------------------------------------

KEYWORD_LIST = [
    b"int", b"char", b"string", b"pointer", b"float", b"for", b"while",
    b"do", b"return", b"break", b"continue", b"include", b"library",
    b"define", b"ifdef", b"ifndef", b"else", b"if", b"endif", b"#include",
    b"#define", b"#ifdef", b"#ifndef", b"#else", b"#endif", b"false",
    b"true", b"null",
]

BUILTIN_LIST = [
    b"alert", b"puts", b"gets", b"clear", b"strlen", b"substr", b"strleft",
    b"strright", b"strupr", b"strlwr", b"cos", b"sin", b"tan", b"acos",
    b"asin", b"atan", b"cosh", b"sinh", b"tanh", b"acosh", b"asinh",
    b"atanh", b"exp", b"log", b"log10", b"sqrt", b"pow", b"atan2", b"rand",
    b"random", b"beep", b"tone", b"graph_on", b"graph_off", b"clearg",
    b"text", b"line", b"rect", b"title", b"textattr", b"wait", b"waitp",
    b"getc", b"penx", b"peny", b"hex", b"frame", b"time", b"date",
    b"seconds", b"ticks", b"confirm", b"mathlib", b"frame2", b"dbopen",
    b"dbcreate", b"dbclose", b"dbwrite", b"dbread", b"dbpos", b"dbseek",
    b"dbbackup", b"dbdelete", b"event", b"key", b"pstate", b"bstate",
    b"mmnew", b"mmfind", b"mmopen", b"mmclose", b"mmputs", b"mmgetl",
    b"mmeof", b"mmrewind", b"mmdelete", b"strstr", b"bitmap", b"sleep",
    b"resetaot", b"getsysval", b"format", b"seropen", b"serclose",
    b"sersend", b"serrecv", b"serdata", b"textalign", b"launch", b"saveg",
    b"restoreg", b"serbuffsize", b"malloc", b"free", b"settype", b"typeof",
    b"clipget", b"clipset", b"mmcount", b"dbenum", b"dbrec", b"dbnrecs",
    b"dbreadx", b"dbwritex", b"dbsize", b"dbdelrec", b"dbremrec",
    b"dbarcrec", b"dberase", b"memcpy", b"hookhard", b"hookmenu", b"exit",
    b"strtoc", b"ctostr", b"getsd", b"atexit", b"textwidth", b"version",
    b"getsi", b"sersenda", b"serrecva", b"unpack", b"malloct", b"getsm",
    b"deepsleep", b"dbgetcat", b"dbsetcat", b"dbcatname", b"dbcreatex",
    b"dbmoverec", b"dbinfo", b"dbtotalsize", b"hooksilk", b"hooksync",
    b"serwait", b"dbrename", b"dbsetcatname", b"dbwritexc", b"dbgetappinfo",
    b"dbsetappinfo", b"dbreadxc", b"dbmovecat",
]

assert len(KEYWORD_LIST) == 28
assert len(BUILTIN_LIST) == 143
assert len(set(BUILTIN_LIST)) == 143
assert not set(BUILTIN_LIST) & set(KEYWORD_LIST)

# Styles are (color, flags). Byte 0 of flags = bold, byte 1 = italic.
TOK_LITERAL = (0x000080, 0)
TOK_KEYWORD = (0x0000FF, 0)
TOK_BUILTIN = (0x000000, 1)
TOK_IDENT = (0x000000, 0)
TOK_NUMBER = (0x0000A0, 0)
TOK_COMMENT = (0x008000, 0)
TOK_PUNCT = (0x000000, 0)

SENTINEL_STYLE = (0x12345678, 0)

HEADER_FORMAT = (b'<html>\n<title>%s</title>\n<body>\n'
                 b'<b>%s</b> (<a href="%s">plain text</a>)\n<hr>\n<pre>\n')
TRAILER = b"</pre>\n</body>\n</html>"
USAGE = b"Korvane source to HTML\nusage: kv2html [-tabsize] source [output]\n\n"

# --- Byte classes (no locale) ------------------------------------------------

NUL = 0
TAB = 9
CR = 13


def is_space(b):
    return b in (9, 10, 11, 12, 13, 32)


def is_digit(b):
    return 48 <= b <= 57


def is_letter(b):
    return 65 <= b <= 90 or 97 <= b <= 122


def is_alnum(b):
    return is_letter(b) or is_digit(b)


def lower(b):
    return b + 32 if 65 <= b <= 90 else b


# --- Escaping ------------------------------------------------------------------

BODY_ENTITIES = {ord("&"): b"&amp;", ord("<"): b"&lt;", ord(">"): b"&gt;"}
TITLE_ENTITIES = {**BODY_ENTITIES, ord('"'): b"&quot;"}


def escape(s, entities):
    """Each byte that has an entity becomes it; every other byte passes unchanged."""
    out = bytearray()
    for b in s:
        if b in entities:
            out += entities[b]
        else:
            out.append(b)
    return bytes(out)


def escape_body(s):
    """Body text: & < > become entities."""
    return escape(s, BODY_ENTITIES)


def escape_title(s):
    """Title and heading: & < > \" become entities."""
    return escape(s, TITLE_ENTITIES)


HREF_KEEP = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/")


def encode_href(s):
    """Link target: every byte outside A-Z a-z 0-9 - . _ ~ / becomes %XX."""
    out = bytearray()
    for b in s:
        if b in HREF_KEEP:
            out.append(b)
        else:
            out += b"%%%02X" % b
    return bytes(out)


def windows_link(title):
    """The link's path on Windows: "\\" is "/"; \\?\ and \\.\ before a drive or UNC\
    are the path they name; C:\\x is /C:/x, which the escaping leaves whole; C:x is x."""
    link = title.replace(b"\\", b"/")
    m = re.match(rb"//[?.]/(unc/|[A-Za-z]:)", link, re.IGNORECASE)
    if m:
        link = b"/" + link[7:] if m.group(1).lower() == b"unc/" else link[4:]
    if re.match(rb"[A-Za-z]:/", link):
        return b"/" + link[:2], link[2:]
    if re.match(rb"[A-Za-z]:", link):
        return b"", link[2:]
    return b"", link


def header(title, windows=False):
    """On Windows the link is the path as windows_link() makes it."""
    t = escape_title(title)
    drive, link = windows_link(title) if windows else (b"", title)
    return HEADER_FORMAT % (t, t, drive + encode_href(link))


# --- Classification --------------------------------------------------------------

def classify_word(word):
    for entry in KEYWORD_LIST:
        if len(entry) == len(word) and entry == word:
            return TOK_KEYWORD
    for entry in BUILTIN_LIST:
        if len(entry) == len(word) and entry == word:
            return TOK_BUILTIN
    return TOK_IDENT


# --- Page -------------------------------------------------------------------------

def render_to(write, source, tabsize, title, windows=False):
    """Write the whole page for `source` through write(bytes); `windows` as for header()."""
    # The text ends at its first NUL; one NUL closes it in every case.
    end = source.find(b"\0")
    if end < 0:
        end = len(source)
    text = source[:end] + b"\0"

    state = {"current": SENTINEL_STYLE, "nothing_open": True}

    def emit_space(span):
        copy = bytearray()
        for b in span:
            if b == TAB:
                if tabsize == 0:
                    copy.append(b)
                elif tabsize > 0:
                    copy += b" " * tabsize
                # tabsize below 0: the tab is left out
            else:
                copy.append(b)
        write(escape_body(bytes(copy)))

    def emit_token(span, style):
        if not span:
            return
        if style != state["current"]:
            if not state["nothing_open"]:
                cur_flags = state["current"][1]
                if (cur_flags >> 8) & 0xFF:
                    write(b"</i>")
                if cur_flags & 0xFF:
                    write(b"</b>")
                write(b"</font>")
            write(b"<font color=%06x>" % style[0])
            if style[1] & 0xFF:
                write(b"<b>")
            if (style[1] >> 8) & 0xFF:
                write(b"<i>")
            state["current"] = style
        write(escape_body(span))
        state["nothing_open"] = False

    write(header(title, windows))

    cursor = 0
    token_start = 0
    while True:
        if text[cursor] == NUL:
            break

        # Whitespace run
        while is_space(text[cursor]):
            cursor += 1
        if cursor > token_start:
            emit_space(text[token_start:cursor])
            token_start = cursor

        c = text[cursor]
        d = text[cursor + 1] if c == ord("/") else None

        if c == ord("/") and d in (ord("/"), ord("$")):
            # Line comment: up to the next CR or the end of the text.
            while text[cursor] != NUL and text[cursor] != CR:
                cursor += 1
            style = TOK_COMMENT
        elif c == ord("/") and d == ord("*"):
            # Block comment: first "*" followed by "/", searched from the
            # opening "/" itself.
            p = cursor
            while True:
                if text[p] == NUL:
                    cursor = p
                    break
                if text[p] == ord("*") and text[p + 1] == ord("/"):
                    cursor = p + 2
                    break
                p += 1
            style = TOK_COMMENT
        elif is_digit(c):
            hexadecimal = False
            while is_digit(text[cursor]):
                cursor += 1
                n = text[cursor]
                l = lower(n)
                if l == ord("e"):
                    cursor += 1
                    if text[cursor] == ord("-"):
                        cursor += 1
                elif n == ord("."):
                    cursor += 1
                elif l == ord("x"):
                    hexadecimal = True
                    cursor += 1
                elif hexadecimal and ord("a") <= l <= ord("f"):
                    cursor += 1
            style = TOK_NUMBER
        elif is_letter(c) or c == ord("_") or c == ord("#"):
            cursor += 1
            while is_alnum(text[cursor]) or text[cursor] == ord("_"):
                cursor += 1
            style = classify_word(text[token_start:cursor])
        elif c == ord('"') or c == ord("'"):
            quote = c
            cursor += 1
            while True:
                b = text[cursor]
                if b == NUL:
                    break
                if b == ord("\\"):
                    cursor += 1
                    if text[cursor] == NUL:
                        break
                    cursor += 1
                    continue
                cursor += 1
                if b == quote:
                    break
            style = TOK_LITERAL
        elif c == NUL:
            break
        else:
            cursor += 1
            while True:
                b = text[cursor]
                if (is_alnum(b) or is_space(b) or b == ord('"') or b == ord("'")
                        or b == ord("_") or b == NUL):
                    break
                cursor += 1
            style = TOK_PUNCT

        emit_token(text[token_start:cursor], style)
        token_start = cursor

    write(TRAILER)


def render(source, tabsize, title, windows=False):
    parts = []
    render_to(parts.append, source, tabsize, title, windows)
    return b"".join(parts)


# --- Command line -------------------------------------------------------------------

def option_tabsize(arg):
    """Tab width set by an option argument (first byte "-")."""
    b = arg[1] if len(arg) > 1 else 0   # a lone "-" is followed by the NUL
    if b >= 128:
        b -= 256
    return b - 48


def parse_args(args):
    """args: the arguments after the program name, as bytes.

    Returns (tabsize, source, output) with output None for standard output,
    or None when the usage text is due. Load/open failures are not modelled
    here: the source is met (and loaded) before the output is opened.
    """
    if not args:
        return None
    tabsize = 0
    source = None
    output = None
    for arg in args:
        if arg[:1] == b"-":
            tabsize = option_tabsize(arg)
        elif source is None:
            source = arg
        else:
            output = arg
            break
    if source is None:
        return None
    return (tabsize, source, output)
