// The ends of texts: the conversion reads the text a chunk or a block at a time, and near the
// NUL those reads reach into the padding behind it, whatever the lengths of the last token and
// the whitespace after it. (The sanitizer build catches a read past the padding.) Large texts
// are held against the Python model by large_texts.py.
#include <gtest/gtest.h>

#include <string>

#include "render.h"

namespace kv2html {
namespace {

TEST(LargeTexts, EndWithTokensAndWhitespaceOfEveryLength) {
    const struct {
        std::string token;
        std::string markup;  // what comes between the word in front and the tokens
        std::string escaped;
    } cases[] = {
        {"<", "", "&lt;"},
        {"x", "", "x"},
        {"1", "</font><font color=0000a0>", "1"},
        {"'a'", "</font><font color=000080>", "'a'"},
        {"/**/", "</font><font color=008000>", "/**/"},
    };
    for (const auto& c : cases) {
        for (std::size_t repeat = 1; repeat <= 20; ++repeat) {
            for (std::size_t spaces = 0; spaces <= 80; ++spaces) {
                std::string source = std::string(40, 'a') + " ";
                std::string body = "<font color=000000>" + source + c.markup;
                for (std::size_t i = 0; i < repeat; ++i) {
                    source += c.token;
                    body += c.escaped;
                }
                source += std::string(spaces, ' ');
                body += std::string(spaces, ' ');
                EXPECT_EQ(testing::render_body(source), body)
                    << c.token << " " << repeat << " " << spaces;
            }
        }
    }
}

}  // namespace
}  // namespace kv2html
