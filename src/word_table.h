// A fixed set of short words, hashed at compile time, so that a scanned word is looked up
// with two comparisons and no search.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kv2html {

// A word of at most 16 bytes as two little-endian words, zero-padded. Words hold no NUL
// byte, so the padding tells where a word ends and no length is needed.
struct WordKey {
    std::uint64_t low = 0;   // bytes 0 to 7
    std::uint64_t high = 0;  // bytes 8 to 15
};

constexpr std::size_t longest_key = 16;

// The key of a word of 1 to longest_key bytes, none of them NUL.
constexpr WordKey key_of(std::string_view word) {
    WordKey key;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const std::uint64_t byte = static_cast<unsigned char>(word[i]);
        (i < 8 ? key.low : key.high) |= byte << (8 * (i % 8));
    }
    return key;
}

// Cuckoo hashing: every word sits in one of its two slots, so a look-up compares the key with
// both and needs no loop. The slots hold one-byte numbers of the words, which keeps the
// table small enough to stay in the fastest cache. Each word carries a small value, such as
// its token class. The table is built, and proven to hold every word, at compile time.
template <std::size_t Slots, std::size_t Capacity>
class WordTable {
    static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0, "the slot count is a power of two");
    static_assert(Capacity < 256 && 2 * Capacity <= Slots, "keep the table at most half full");

public:
    // Adds the words of a list, each with value, which must not be 0.
    template <std::size_t N>
    constexpr void add(const std::array<std::string_view, N>& words, std::uint8_t value) {
        for (std::string_view word : words) {
            if (word.empty() || word.size() > longest_key) throw "word too long for the table";
            if (count_ == Capacity) throw "more words than the table's capacity";
            ++count_;
            words_[count_] = key_of(word);
            values_[count_] = value;
            insert(static_cast<std::uint8_t>(count_));
        }
    }

    // The value of the word, or 0 if it is not in the table. Word number 0, in every empty
    // slot, has a key no word has, and the value 0.
    constexpr std::uint8_t find(const WordKey& key) const {
        const std::uint8_t first = slots_[first_slot(key)];
        const std::uint8_t second = slots_[second_slot(key)];
        return (values_[first] & match_mask(words_[first], key)) |
               (values_[second] & match_mask(words_[second], key));
    }

private:
    static constexpr int slot_bits = std::countr_zero(Slots);

    // 0xFF if the keys are equal, else 0: arithmetic, not a branch, since look-ups answer
    // "no" and "yes" in no pattern a processor could learn.
    static constexpr std::uint8_t match_mask(const WordKey& a, const WordKey& b) {
        const std::uint64_t difference = (a.low ^ b.low) | (a.high ^ b.high);
        return static_cast<std::uint8_t>(((difference | (0 - difference)) >> 63) - 1);
    }

    static constexpr std::uint64_t mix(const WordKey& key) {
        return key.low ^ (key.high * 0x9E3779B97F4A7C15);
    }
    static constexpr std::size_t first_slot(const WordKey& key) {
        return static_cast<std::size_t>((mix(key) * 0xD6E8FEB86659FD93) >> (64 - slot_bits));
    }
    static constexpr std::size_t second_slot(const WordKey& key) {
        return static_cast<std::size_t>((mix(key) * 0xA0761D6478BD642F) >> (64 - slot_bits));
    }

    // Places word number, moving the words in its way to their other slot in turn.
    constexpr void insert(std::uint8_t number) {
        std::size_t slot = first_slot(words_[number]);
        for (int moves = 0; moves < 1000; ++moves) {
            std::swap(number, slots_[slot]);
            if (number == 0) return;
            const WordKey& moved = words_[number];
            slot = slot == first_slot(moved) ? second_slot(moved) : first_slot(moved);
        }
        throw "no room in the word table: change the slot count";
    }

    std::array<std::uint8_t, Slots> slots_{};
    std::array<WordKey, Capacity + 1> words_{};
    std::array<std::uint8_t, Capacity + 1> values_{};
    std::size_t count_ = 0;
};

}  // namespace kv2html
