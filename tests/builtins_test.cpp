#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "korvane.h"
#include "render.h"

namespace kv2html {
namespace {

// What the lists themselves say of a word: the oracle for the table built from them.
TokenClass listed_class(std::string_view word) {
    if (std::find(keyword_list.begin(), keyword_list.end(), word) != keyword_list.end()) {
        return TOK_KEYWORD;
    }
    if (std::find(builtin_list.begin(), builtin_list.end(), word) != builtin_list.end()) {
        return TOK_BUILTIN;
    }
    return TOK_IDENT;
}

// The table is hashed: the page must show every name, and every near miss of one, in the
// markup of the class the lists give it.
TEST(ClassifyWord, AgreesWithTheListsForEveryNameAndItsNearMisses) {
    std::vector<std::string> words;
    for (auto list : {std::vector(keyword_list.begin(), keyword_list.end()),
                      std::vector(builtin_list.begin(), builtin_list.end())}) {
        for (std::string_view name : list) {
            std::string word(name);
            words.push_back(word);
            words.push_back(word.substr(0, word.size() - 1));
            words.push_back(word.substr(1));
            words.push_back(word + "_");
            words.push_back(word + "2");
            std::string upper = word;
            upper.back() = static_cast<char>(std::toupper(upper.back()));
            words.push_back(upper);
        }
    }
    words.push_back("dbsetcatnamedbsetcatname");  // longer than the table's keys
    for (const std::string& word : words) {
        if (word.empty() || word == "#") continue;
        const TokenClass expected = listed_class(word);
        const std::string open = expected == TOK_KEYWORD   ? "<font color=0000ff>"
                                 : expected == TOK_BUILTIN ? "<font color=000000><b>"
                                                           : "<font color=000000>";
        EXPECT_EQ(testing::render_body(word + " "), open + word + " ") << word;
    }
}

TEST(Builtins, NameInCommentOrLiteralIsNotLookedUp) {
    EXPECT_EQ(testing::render_body("/* strlen */ \"puts\""),
              "<font color=008000>/* strlen */ </font><font color=000080>\"puts\"");
}

}  // namespace
}  // namespace kv2html
