// Fuzzes the conversion in-process. The first byte of an input is the option byte of the
// command line (the tab width is its signed value minus 48) and the rest is the source.
// Each page is checked against what every page must be, without a second scanner: its
// frame, its markup, its text against the source, and how tab widths may change it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "render.h"

namespace {

using kv2html::testing::page_header;
using kv2html::testing::page_trailer;
using kv2html::testing::render;

[[noreturn]] void fail(const char* what, std::string_view page) {
    constexpr std::size_t shown = 4096;
    std::fprintf(stderr, "bad page: %s\n--- page (%zu bytes%s) ---\n%.*s\n---\n", what, page.size(),
                 page.size() > shown ? ", start shown" : "",
                 static_cast<int>(std::min(page.size(), shown)), page.data());
    std::abort();
}

void require(bool holds, const char* what, std::string_view page) {
    if (!holds) fail(what, page);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct MarkupStyle {
    std::string_view color;
    bool bold = false;
    bool italic = false;
    bool operator==(const MarkupStyle&) const = default;
};

// The styles tokens are shown in: literal, keyword, built-in, word or punctuation, number,
// comment.
constexpr MarkupStyle token_styles[] = {
    {"000080"}, {"0000ff"}, {"000000", true}, {"000000"}, {"0000a0"}, {"008000"},
};

bool is_token_style(const MarkupStyle& style) {
    for (const MarkupStyle& known : token_styles) {
        if (style == known) return true;
    }
    return false;
}

// Checks the frame and the markup of page and returns its body as text: the markup
// removed and the entities decoded.
//
// The body is text and the six tags <font color=rrggbb>, </font>, <b>, </b>, <i>, </i>;
// "<", ">" and "&" appear in text only as &lt;, &gt; and &amp;. Before the first element
// there is only whitespace. An element opens as <font>, then <b>, then <i>, holds a token
// first, and closes in the reverse order only to make way for an element of another style;
// the last one is left open before the trailer.
std::string text_of(std::string_view page) {
    require(page.size() >= page_header.size() + page_trailer.size() &&
                page.starts_with(page_header) && page.ends_with(page_trailer),
            "header or trailer", page);
    const std::string_view body =
        page.substr(page_header.size(), page.size() - page_header.size() - page_trailer.size());

    enum class Phase {
        before_markup,
        opening,
        inside,
        closing,
        closed
    } phase = Phase::before_markup;
    MarkupStyle open;         // the style of the element being opened or open
    MarkupStyle last_closed;  // the style of the element closed last
    bool bold_open = false;
    bool italic_open = false;
    // Byte by byte through pointers: the library's inline string functions may come from the
    // program's objects, which are instrumented and slow.
    std::string text(body.size(), '\0');
    char* text_end = text.data();

    const auto take_text = [&](char c) {
        switch (phase) {
            case Phase::before_markup:
                require(is_space(c), "text other than whitespace before the first element", page);
                break;
            case Phase::opening:
                require(is_token_style(open), "an element in no token style", page);
                require(!(open == last_closed), "an element closed and reopened in its own style",
                        page);
                require(!is_space(c), "an element that starts with whitespace", page);
                phase = Phase::inside;
                break;
            case Phase::inside: break;
            case Phase::closing:
            case Phase::closed: require(false, "text between closing and opening markup", page);
        }
        *text_end++ = c;
    };

    std::size_t at = 0;
    const auto next_is = [&](std::string_view s) {
        if (body.size() - at < s.size() || std::memcmp(body.data() + at, s.data(), s.size()) != 0) {
            return false;
        }
        at += s.size();
        return true;
    };
    while (at < body.size()) {
        const char c = body[at];
        if (c != '<' && c != '&') {
            require(c != '>', "> outside markup", page);
            take_text(c);
            ++at;
        } else if (next_is("<font color=")) {
            require(phase == Phase::before_markup || phase == Phase::closed,
                    "<font> inside an element or straight after text", page);
            const std::string_view color = body.substr(at, 6);
            require(color.size() == 6 &&
                        color.find_first_not_of("0123456789abcdef") == std::string_view::npos,
                    "a colour that is not six lowercase hex digits", page);
            at += 6;
            require(next_is(">"), "<font color=...> not closed by >", page);
            open = {color};
            phase = Phase::opening;
        } else if (next_is("<b>")) {
            require(phase == Phase::opening && !open.bold && !open.italic, "misplaced <b>", page);
            open.bold = bold_open = true;
        } else if (next_is("<i>")) {
            require(phase == Phase::opening && !open.italic, "misplaced <i>", page);
            open.italic = italic_open = true;
        } else if (next_is("</i>")) {
            require(phase == Phase::inside && italic_open, "</i> that closes no open <i>", page);
            italic_open = false;
            phase = Phase::closing;
        } else if (next_is("</b>")) {
            require(
                (phase == Phase::inside || phase == Phase::closing) && bold_open && !italic_open,
                "</b> that closes no open <b>, or before </i>", page);
            bold_open = false;
            phase = Phase::closing;
        } else if (next_is("</font>")) {
            require(
                (phase == Phase::inside || phase == Phase::closing) && !bold_open && !italic_open,
                "</font> that closes no open <font>, or before </b> or </i>", page);
            last_closed = open;
            phase = Phase::closed;
        } else if (next_is("&lt;")) {
            take_text('<');
        } else if (next_is("&gt;")) {
            take_text('>');
        } else if (next_is("&amp;")) {
            take_text('&');
        } else {
            fail(c == '<' ? "< that starts none of the six tags"
                          : "& that starts none of &lt; &gt; &amp;",
                 page);
        }
    }
    require(phase == Phase::before_markup || phase == Phase::inside,
            "the trailer follows markup instead of text", page);
    text.resize(static_cast<std::size_t>(text_end - text.data()));
    return text;
}

// Compares the page for a width above 0 with the one for width 0 and returns, for each tab
// of the latter in order, whether it was replaced. Each tab must be kept or replaced by
// exactly width spaces, and every other byte must be the same.
std::vector<bool> replaced_tabs(std::string_view plain, std::string_view expanded, int width) {
    const auto spaces = static_cast<std::size_t>(width);
    std::vector<bool> replaced;
    const char* p = expanded.data();
    const char* const end = p + expanded.size();
    for (const char c : plain) {
        if (c == '\t' && p != end && *p == ' ') {
            require(static_cast<std::size_t>(end - p) >= spaces &&
                        std::all_of(p, p + spaces, [](char s) { return s == ' '; }),
                    "a tab neither kept nor replaced by the width in spaces", expanded);
            replaced.push_back(true);
            p += spaces;
            continue;
        }
        if (c == '\t') replaced.push_back(false);
        require(p != end && *p == c, "a byte other than a tab changed", expanded);
        ++p;
    }
    require(p == end, "bytes added at the end", expanded);
    return replaced;
}

// plain with each replaced tab (counted in order) turned into replacement.
std::string with_tabs(std::string_view plain, const std::vector<bool>& replaced,
                      std::string_view replacement) {
    std::string page;
    std::size_t tab = 0;
    const char* run = plain.data();
    const char* const end = run + plain.size();
    for (const char* p = run; p != end; ++p) {
        if (*p == '\t' && replaced[tab++]) {
            page.append(run, p).append(replacement);
            run = p + 1;
        }
    }
    return page.append(run, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int width = static_cast<signed char>(data[0]) - '0';
    const std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view text = source.substr(0, source.find('\0'));

    const std::string plain = render(source, 0);
    require(text_of(plain) == text, "with tab width 0 the text is not the source up to its NUL",
            plain);

    if (text.find('\t') == std::string_view::npos) {
        if (width != 0) {
            const std::string page = render(source, width);
            require(page == plain, "a source without tabs gives another page for another width",
                    page);
        }
        return 0;
    }
    // A tab a positive width replaces by spaces is one a negative width removes.
    const int positive = width > 0 ? width : 4;
    const int negative = width < 0 ? width : -1;
    const std::string expanded = render(source, positive);
    text_of(expanded);
    const std::vector<bool> replaced = replaced_tabs(plain, expanded, positive);
    const std::string removed = render(source, negative);
    text_of(removed);
    require(removed == with_tabs(plain, replaced, ""),
            "a negative width removes other tabs than a positive width replaces", removed);
    return 0;
}
