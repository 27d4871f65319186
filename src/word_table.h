// A fixed set of short words, hashed at compile time, so that a scanned word is looked up
// with two comparisons and no search.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kv2html {

// A word of at most 16 bytes as two little-endian words, zero-padded, and its length.
struct WordKey {
    std::uint64_t low = 0;   // bytes 0 to 7
    std::uint64_t high = 0;  // bytes 8 to 15
    std::uint64_t size = 0;  // 0 only in an empty slot
};

// Zero only for equal keys. Comparing this way spares a branch per field: look-ups answer
// "no" and "yes" in no pattern a processor could learn.
constexpr std::uint64_t key_difference(const WordKey& a, const WordKey& b) {
    return (a.low ^ b.low) | (a.high ^ b.high) | (a.size ^ b.size);
}

constexpr std::size_t longest_key = 16;

// The key of a word of at most longest_key bytes.
constexpr WordKey key_of(std::string_view word) {
    WordKey key{0, 0, word.size()};
    for (std::size_t i = 0; i < word.size(); ++i) {
        const std::uint64_t byte = static_cast<unsigned char>(word[i]);
        (i < 8 ? key.low : key.high) |= byte << (8 * (i % 8));
    }
    return key;
}

// Cuckoo hashing: every word sits in one of its two slots, so a look-up compares the key with
// both and needs no loop. The table is built, and proven to hold every word, at compile time.
template <std::size_t Slots>
class WordTable {
    static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0, "the slot count is a power of two");

public:
    template <std::size_t N>
    constexpr explicit WordTable(const std::array<std::string_view, N>& words) {
        static_assert(2 * N <= Slots, "keep the table at most half full");
        for (std::string_view word : words) {
            if (word.empty() || word.size() > longest_key) throw "word too long for the table";
            insert(key_of(word));
        }
    }

    constexpr bool contains(const WordKey& key) const {
        return std::min(key_difference(slots_[first_slot(key)], key),
                        key_difference(slots_[second_slot(key)], key)) == 0;
    }

private:
    static constexpr int slot_bits = std::countr_zero(Slots);

    static constexpr std::uint64_t mix(const WordKey& key) {
        return key.low ^ (key.high * 0x9E3779B97F4A7C15) ^ (key.size << 58);
    }
    static constexpr std::size_t first_slot(const WordKey& key) {
        return static_cast<std::size_t>((mix(key) * 0xD6E8FEB86659FD93) >> (64 - slot_bits));
    }
    static constexpr std::size_t second_slot(const WordKey& key) {
        return static_cast<std::size_t>((mix(key) * 0xA0761D6478BD642F) >> (64 - slot_bits));
    }

    // Places key, moving the words in its way to their other slot in turn.
    constexpr void insert(WordKey key) {
        std::size_t slot = first_slot(key);
        for (int moves = 0; moves < 1000; ++moves) {
            std::swap(key, slots_[slot]);
            if (key.size == 0) return;
            slot = slot == first_slot(key) ? second_slot(key) : first_slot(key);
        }
        throw "no room in the word table: change the slot count";
    }

    std::array<WordKey, Slots> slots_{};
};

}  // namespace kv2html
