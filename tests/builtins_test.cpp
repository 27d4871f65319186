#include "builtins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "render.h"
#include "scanner.h"

namespace kv2html {
namespace {

TokenClass classify(const std::string& word) {
    const std::string loaded = word + '\0';
    token_start = loaded.data();
    cursor = token_start + word.size();
    return classify_word();
}

TEST(ClassifyWord, FindsEveryNameOnceAndInItsList) {
    for (std::string_view name : builtin_list) {
        EXPECT_EQ(std::count(builtin_list.begin(), builtin_list.end(), name), 1) << name;
        EXPECT_EQ(classify(std::string(name)), TOK_BUILTIN) << name;
        EXPECT_TRUE(is_builtin(name)) << name;
    }
    for (std::string_view name : keyword_list) {
        EXPECT_EQ(classify(std::string(name)), TOK_KEYWORD) << name;
        EXPECT_FALSE(is_builtin(name)) << name;
    }
}

// The main loop looks words up in a hashed table; it must answer as the search through the
// lists does, for every name and its near misses.
TEST(ClassifyWord, MainLoopAgreesWithTheListsForEveryNameAndItsNearMisses) {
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
    // Padding after the word keeps it from the last few bytes, which the plain path converts.
    const std::string padding(40, ' ');
    for (const std::string& word : words) {
        if (word.empty() || word == "#") continue;
        const TokenClass expected = classify(word);
        const std::string open = expected == TOK_KEYWORD   ? "<font color=0000ff>"
                                 : expected == TOK_BUILTIN ? "<font color=000000><b>"
                                                           : "<font color=000000>";
        EXPECT_EQ(testing::render_body(word + padding), open + word + padding) << word;
    }
}

TEST(Builtins, NameInCommentOrLiteralIsNotLookedUp) {
    EXPECT_EQ(testing::render_body("/* strlen */ \"puts\""),
              "<font color=008000>/* strlen */ </font><font color=000080>\"puts\"");
}

}  // namespace
}  // namespace kv2html
