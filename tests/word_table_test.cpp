#include "word_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvane.h"

namespace kv2html {
namespace {

// The key of a word is its bytes as they lie in memory, padded with zeros; the main loop
// builds it from the text, whatever follows the word there, and must get the key the table
// was built with. The words: every name, and prefixes of a word of all 16 lengths.
TEST(WordKey, IsTheWordsBytesAsTheyLieWhateverFollowsInTheText) {
    std::vector<std::string> words(keyword_list.begin(), keyword_list.end());
    words.insert(words.end(), builtin_list.begin(), builtin_list.end());
    const std::string longest = "abcdefghijklmnop";
    for (std::size_t n = 1; n <= longest_key; ++n) words.push_back(longest.substr(0, n));
    for (const std::string& word : words) {
        const WordKey key = key_of(word);
        unsigned char padded[longest_key] = {};
        std::memcpy(padded, word.data(), word.size());
        EXPECT_EQ(std::memcmp(&key, padded, longest_key), 0) << word;
        for (const char after : {'\0', 'x', '\xff'}) {
            const std::string text = word + std::string(longest_key, after);
            const WordKey read = key_of_text(text.data(), word.size());
            EXPECT_EQ(read.low, key.low) << word;
            EXPECT_EQ(read.high, key.high) << word;
        }
    }
}

// Each word gets its value, and a word that is not in the table the table's own value for
// those, also where it differs from one in the table by a byte at either end of either half
// of the key.
TEST(WordTable, FindsItsWordsAndNoOthers) {
    static constexpr std::array<std::string_view, 4> first{"a", "int", "abcdefgh", "abcdefghi"};
    static constexpr std::array<std::string_view, 2> second{"abcdefghijklmnop", "#x"};
    constexpr auto table = [] {
        WordTable<16, 6> words(9);
        words.add(first, 1);
        words.add(second, 2);
        return words;
    }();
    for (std::string_view word : first) EXPECT_EQ(table.find(key_of(word)), 1) << word;
    for (std::string_view word : second) EXPECT_EQ(table.find(key_of(word)), 2) << word;
    for (std::string_view word : {"b", "in", "intt", "bbcdefgh", "abcdefgi", "abcdefghj",
                                  "abcdefghijklmnoq", "abcdefghijklmno", "#", "x"}) {
        EXPECT_EQ(table.find(key_of(word)), 9) << word;
    }
}

// A word listed twice, in one list or in two, would share every slot with itself: the table
// refuses it by name rather than search in vain for slots that part it. Built at compile time
// the refusal stops the build; here it is thrown.
TEST(WordTable, RefusesAWordItHoldsAlready) {
    static constexpr std::array<std::string_view, 3> twice{"a", "int", "int"};
    static constexpr std::array<std::string_view, 1> once{"int"};
    const auto refusal = [](auto&& add) -> std::string {
        try {
            add();
        } catch (const char* message) {
            return message;
        }
        return "accepted";
    };
    EXPECT_EQ(refusal([] { WordTable<16, 4>(9).add(twice, 1); }), "a word is in the table twice");
    EXPECT_EQ(refusal([] {
                  WordTable<16, 4> words(9);
                  words.add(once, 1);
                  words.add(once, 2);
              }),
              "a word is in the table twice");
}

}  // namespace
}  // namespace kv2html
