/*
 * Converts text between UTF-16 and UTF-8 one character at a time, with no state kept between
 * calls. Going to UTF-8, surrogate pairs are joined before encoding; coming back, each sequence is
 * checked before its units are written. The argument wrapper encodes the whole command line first,
 * then passes it to run and returns its result.
 */
#include "text_windows.h"

#include <vector>

namespace kv2html::windows {

std::string to_utf8(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        // A high surrogate followed by a low one is one character; either alone stays itself.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | c >> 6);
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | c >> 12);
            bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | c >> 18);
            bytes += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

std::wstring to_utf16(std::string_view text) {
    std::wstring units;
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Length 0 marks a byte that cannot start a character, such as a stray continuation byte.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        char32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
        // The length check comes first, so the loop never reads past the end of a cut-off
        // sequence.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        // Overlong forms and values past Unicode's end are no UTF-8.
        constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // Surrogate values pass, since to_utf8 writes lone ones. C0 80 decodes to 0, below 0x80,
        // and is refused.
        if (!valid || c < least[length] || c > 0x10FFFF) {
            units += L'\uFFFD';
            // Skipping only one byte lets decoding resume at once: E2 41 gives U+FFFD, then "A".
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            units += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += static_cast<wchar_t>(c);
        }
        i += length;
    }
    return units;
}

int run_with_utf8_arguments(int argc, wchar_t** argv, int (*run)(int, char**)) {
    std::vector<std::string> arguments;
    std::vector<char*> pointers;
    for (int i = 0; i < argc; ++i) arguments.push_back(to_utf8(argv[i]));
    // Pointers are taken only once the vector is full: growing it could move the strings and leave
    // earlier pointers dangling.
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return run(argc, pointers.data());
}

}  // namespace kv2html::windows
