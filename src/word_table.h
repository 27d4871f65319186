// A fixed set of short words, hashed at compile time, so that a scanned word is looked up
// with one comparison and no search.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "byte_chunks.h"

namespace kv2html {

// A word of at most 16 bytes, zero-padded, as the two numbers its bytes make as they lie in
// memory. The key is the same bytes on a machine of either byte order, so a word read from
// the text gives the key of the table's word with no reordering; only the numbers, and with
// them the slots, differ from one byte order to the other. Words hold no NUL byte, so the
// padding tells where a word ends and no length is needed.
struct WordKey {
    std::uint64_t low = 0;   // bytes 0 to 7
    std::uint64_t high = 0;  // bytes 8 to 15
};

constexpr std::size_t longest_key = 16;
static_assert(sizeof(WordKey) == longest_key && byte_chunks::chunk_size == longest_key);

// The key of a word of 1 to longest_key bytes, none of them NUL. The keys are cast by the
// compiler's builtin: some standard libraries (emscripten's) have no std::bit_cast yet.
constexpr WordKey key_of(std::string_view word) {
    std::array<unsigned char, longest_key> bytes{};
    for (std::size_t i = 0; i < word.size(); ++i) bytes[i] = static_cast<unsigned char>(word[i]);
    return __builtin_bit_cast(WordKey, bytes);
}

// The key of the size bytes at start, size from 1 to longest_key: the same as key_of gives
// for them. A whole chunk at start must be readable; the bytes after the word are masked off.
inline WordKey key_of_text(const char* start, std::size_t size) {
    return __builtin_bit_cast(WordKey, byte_chunks::first_bytes(byte_chunks::load(start), size));
}

// Perfect hashing: a multiplier is searched for at compile time under which every word
// gets a slot of its own, so a look-up reads one slot and compares the key once, with no
// loop and no branch. The slots hold one-byte numbers of the words, which keeps the table
// small enough to stay in the fastest cache. Each word carries a small value, such as its
// token class, and a word not in the table gets a value of its own.
template <std::size_t Slots, std::size_t Capacity>
class WordTable {
    static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0, "the slot count is a power of two");
    static_assert(Capacity < 256, "word numbers are bytes");

public:
    // A table that finds no word yet, and gives not_found for every word it does not hold.
    constexpr explicit WordTable(std::uint8_t not_found) { values_[0] = not_found; }

    // Adds the words of a list, each with value.
    template <std::size_t N>
    constexpr void add(const std::array<std::string_view, N>& words, std::uint8_t value) {
        for (std::string_view word : words) {
            if (word.empty() || word.size() > longest_key) throw "word too long for the table";
            if (count_ == Capacity) throw "more words than the table's capacity";
            const WordKey key = key_of(word);
            for (std::size_t number = 1; number <= count_; ++number) {
                // Two equal keys would share every slot: no multiplier could part them.
                if (match_mask(words_[number], key) != 0) throw "a word is in the table twice";
            }
            ++count_;
            words_[count_] = key;
            values_[count_] = value;
        }
        place_words();
    }

    // The value of the word, or not_found. Word number 0, in every empty slot, has a key no
    // word has, and the value not_found; a key that differs from the one of its slot's word
    // is taken as word number 0.
    constexpr std::uint8_t find(const WordKey& key) const {
        const std::uint8_t number = slots_[slot_of(key, multiplier_)];
        return values_[static_cast<std::size_t>(number & match_mask(words_[number], key))];
    }

private:
    static constexpr int slot_bits = std::countr_zero(Slots);

    // 0xFF if the keys are equal, else 0: arithmetic, not a branch, since look-ups answer
    // "no" and "yes" in no pattern a processor could learn.
    static constexpr std::uint8_t match_mask(const WordKey& a, const WordKey& b) {
        const std::uint64_t difference = (a.low ^ b.low) | (a.high ^ b.high);
        return static_cast<std::uint8_t>(((difference | (0 - difference)) >> 63) - 1);
    }

    static constexpr std::size_t slot_of(const WordKey& key, std::uint64_t multiplier) {
        const std::uint64_t mixed = key.low ^ (key.high * 0x9E3779B97F4A7C15);
        return static_cast<std::size_t>((mixed * multiplier) >> (64 - slot_bits));
    }

    // Tries odd multipliers from a fixed sequence until one gives every word its own slot.
    constexpr void place_words() {
        std::uint64_t state = 0x243F6A8885A308D3;
        for (int attempt = 0; attempt < 10000; ++attempt) {
            state = state * 6364136223846793005 + 1442695040888963407;
            const std::uint64_t multiplier = state | 1;
            slots_ = {};
            bool collided = false;
            for (std::size_t number = 1; number <= count_ && !collided; ++number) {
                std::uint8_t& slot = slots_[slot_of(words_[number], multiplier)];
                collided = slot != 0;
                slot = static_cast<std::uint8_t>(number);
            }
            if (!collided) {
                multiplier_ = multiplier;
                return;
            }
        }
        throw "no multiplier gives every word a slot of its own: add slots";
    }

    std::array<std::uint8_t, Slots> slots_{};
    std::array<WordKey, Capacity + 1> words_{};
    std::array<std::uint8_t, Capacity + 1> values_{};
    std::size_t count_ = 0;
    std::uint64_t multiplier_ = 0;
};

}  // namespace kv2html
