// Sixteen bytes at a time: the scanner and the writer test and copy the text in chunks of
// 16 bytes where they may read that far. A chunk is a vector of bytes that the compiler maps
// onto the machine's vector registers; a comparison gives a mask with 0xFF in each byte for
// which it holds and 0 elsewhere.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The chunk with every byte from position n on (n from 0 to 16) set to 0: the mask is a
// window onto sixteen 0xFF bytes followed by sixteen zeros.
inline Chunk first_bytes(Chunk chunk, std::size_t n) {
    static constexpr unsigned char window[2 * chunk_size] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0xFF, 0xFF};
    Chunk mask;
    std::memcpy(&mask, window + chunk_size - n, chunk_size);
    return chunk & mask;
}

// Gathers the top bit of each of the eight bytes of a word into one byte, byte 0 lowest.
constexpr unsigned top_bits(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    return static_cast<unsigned>((((word >> 7) & ones) * 0x0102040810204080) >> 56 & 0xFF);
}

// Bit i set for each byte i of the mask that is 0xFF.
inline unsigned bits(Mask mask) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(mask)));
#else
    std::uint64_t low, high;
    std::memcpy(&low, &mask, 8);
    std::memcpy(&high, reinterpret_cast<const char*>(&mask) + 8, 8);
    return top_bits(low) | top_bits(high) << 8;
#endif
}

inline bool any(Mask mask) { return bits(mask) != 0; }

}  // namespace kv2html::byte_chunks
