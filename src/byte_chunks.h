// Sixteen bytes at a time: the scanner and the writer test and copy the text in chunks of
// 16 bytes where they may read that far. A chunk is a vector of bytes that the compiler maps
// onto the machine's vector registers; a comparison gives a mask with 0xFF in each byte for
// which it holds and 0 elsewhere.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv2html::byte_chunks {

static_assert(std::endian::native == std::endian::little, "chunks hold p[0] in their low byte");

using Chunk = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));  // what a comparison gives

constexpr std::size_t chunk_size = 16;

inline Chunk load(const char* p) {
    Chunk chunk;
    std::memcpy(&chunk, p, chunk_size);
    return chunk;
}

inline void store(char* to, Chunk chunk) { std::memcpy(to, &chunk, chunk_size); }

// The chunk with every byte from position n on (n from 0 to 16) set to 0.
inline Chunk first_bytes(Chunk chunk, std::size_t n) {
    constexpr Chunk position = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return chunk & reinterpret_cast<Chunk>(position < static_cast<unsigned char>(n));
}

inline std::uint64_t low_half(Mask mask) {
    std::uint64_t half;
    std::memcpy(&half, &mask, 8);
    return half;
}

inline std::uint64_t high_half(Mask mask) {
    std::uint64_t half;
    std::memcpy(&half, reinterpret_cast<const char*>(&mask) + 8, 8);
    return half;
}

inline bool any(Mask mask) { return (low_half(mask) | high_half(mask)) != 0; }

// How many of the eight bytes at the start of a half mask are 0xFF (0 to 8), without a
// branch: below the lowest 0 byte, the bytes are counted by a multiply.
constexpr std::size_t leading_ones(std::uint64_t half) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    const std::uint64_t failing = ~half & (ones * 0x80);
    const std::uint64_t lowest = failing & (0 - failing);  // 0 when all eight hold
    return static_cast<std::size_t>(((((lowest - 1) >> 7) & ones) * ones) >> 56);
}

// How many bytes at the start of the mask are 0xFF (0 to 16).
inline std::size_t leading_ones(Mask mask) {
    const std::size_t low = leading_ones(low_half(mask));
    return low + (low / 8) * leading_ones(high_half(mask));
}

}  // namespace kv2html::byte_chunks
