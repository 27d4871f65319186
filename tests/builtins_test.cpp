#include "builtins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "render.h"
#include "scanner.h"

namespace kv2html {
namespace {

// The look-up tables must answer exactly as a search through the ordered lists would.
TokenClass classify_by_search(const std::string& word) {
    if (std::find(keyword_list.begin(), keyword_list.end(), word) != keyword_list.end()) {
        return TOK_KEYWORD;
    }
    if (std::find(builtin_list.begin(), builtin_list.end(), word) != builtin_list.end()) {
        return TOK_BUILTIN;
    }
    return TOK_IDENT;
}

TokenClass classify(const std::string& word) {
    const std::string loaded = word + '\0';
    token_start = loaded.data();
    cursor = token_start + word.size();
    return classify_word();
}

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
    for (const std::string& word : words) {
        if (word.empty()) continue;
        EXPECT_EQ(classify(word), classify_by_search(word)) << word;
    }
}

TEST(ClassifyWord, ListsHoldDistinctNamesAndNoBuiltinIsAKeyword) {
    for (std::string_view name : builtin_list) {
        EXPECT_EQ(std::count(builtin_list.begin(), builtin_list.end(), name), 1) << name;
        EXPECT_EQ(classify(std::string(name)), TOK_BUILTIN) << name;
    }
    for (std::string_view name : keyword_list) {
        EXPECT_EQ(classify(std::string(name)), TOK_KEYWORD) << name;
    }
}

TEST(Builtins, NameInCommentOrLiteralIsNotLookedUp) {
    EXPECT_EQ(testing::render_body("/* strlen */ \"puts\""),
              "<font color=008000>/* strlen */ </font><font color=000080>\"puts\"");
}

}  // namespace
}  // namespace kv2html
