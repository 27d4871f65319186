// Reading a text to its end, whatever its length turns out to be: the one loop both file
// layers use, each with its own read call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "loaded_text.h"

namespace kv2html {

// Room for the first read of anything that gives no length.
inline constexpr std::size_t first_capacity = 64 * 1024;

struct ReadText {
    SourceText bytes;  // length bytes, the NUL and the padding
    std::size_t length;
};

// Reads to the end into memory for capacity bytes from allocate(capacity), which doubles
// whenever it fills. read(into, room) gives how many bytes it put at into, 0 at the end, or
// nothing if reading failed.
template <typename Allocate, typename Read>
std::optional<ReadText> read_to_end(std::size_t capacity, Allocate allocate, Read read) {
    SourceText bytes = allocate(capacity);
    if (!bytes) return std::nullopt;
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            if (capacity > SIZE_MAX / 2) return std::nullopt;
            SourceText bigger = allocate(capacity * 2);
            if (!bigger) return std::nullopt;
            std::memcpy(bigger.get(), bytes.get(), size);
            bytes = std::move(bigger);
            capacity *= 2;
        }
        const std::optional<std::size_t> got = read(bytes.get() + size, capacity - size);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        size += *got;
    }
    end_text(bytes.get(), size);
    return ReadText{std::move(bytes), size};
}

}  // namespace kv2html
