// A fixed set of words, hashed at compile time, for looking up scanned words without
// comparing against every entry.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kv2html {

// Open addressing with linear probing over a power-of-two number of slots. A word is
// hashed by its length and three of its bytes, which spreads the fixed lists well.
template <std::size_t Slots>
class WordTable {
    static_assert((Slots & (Slots - 1)) == 0, "the slot count must be a power of two");

public:
    template <std::size_t N>
    constexpr explicit WordTable(const std::array<std::string_view, N>& words) {
        static_assert(N < Slots / 2, "keep the table at most half full");
        for (std::string_view word : words) {
            std::size_t slot = hash(word);
            while (!slots_[slot].empty()) slot = (slot + 1) % Slots;
            slots_[slot] = word;
        }
    }

    // The word must not be empty; the scanner never looks up an empty word.
    constexpr bool contains(std::string_view word) const {
        for (std::size_t slot = hash(word);; slot = (slot + 1) % Slots) {
            if (slots_[slot].empty()) return false;
            if (slots_[slot] == word) return true;
        }
    }

private:
    static constexpr std::size_t hash(std::string_view word) {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(word[i]); };
        std::size_t n = word.size();
        return (n * 37 + byte(0) * 7 + byte(n / 2) * 3 + byte(n - 1)) % Slots;
    }

    std::array<std::string_view, Slots> slots_{};
};

}  // namespace kv2html
