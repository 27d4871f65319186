// Sixteen bytes at a time: the conversion and the writer test and copy the text in chunks of
// 16 bytes, which the padding behind the text lets them read wherever a span starts. A chunk
// is a vector of bytes that the compiler maps onto the machine's vector registers; a
// comparison gives a mask with 0xFF in each byte for which it holds and 0 elsewhere. Byte i of
// a chunk is p[i] on every machine, since a vector's elements lie in memory in their own
// order; only code that reads bytes as a wider number meets the byte order, and says how it
// deals with it.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv2html::byte_chunks {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the bytes of a word lie in memory from its lowest up or from its highest down");

using Chunk = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));  // what a comparison gives

constexpr std::size_t chunk_size = 16;

// Whether any of the tests holds: of masks, the mask of the bytes for which one holds; of truth
// values, the truth value. Tests written once serve both a chunk and a single byte so.
template <class... Tests>
constexpr auto either(Tests... tests) {
    if constexpr ((std::is_same_v<Tests, bool> && ...)) {
        return (tests || ...);
    } else {
        return (tests | ...);
    }
}

inline Chunk load(const char* p) {
    Chunk chunk;
    std::memcpy(&chunk, p, chunk_size);
    return chunk;
}

inline void store(char* to, Chunk chunk) { std::memcpy(to, &chunk, chunk_size); }

// The chunk with every byte from position n on set to 0: the mask is a window onto sixteen
// 0xFF bytes followed by sixteen zeros, read from 16 - n. n is at most 16; a larger n, which
// would read before the window, is a caller's error, and the whole chunk is kept for it.
inline Chunk first_bytes(Chunk chunk, std::size_t n) {
    static constexpr unsigned char window[2 * chunk_size] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0xFF, 0xFF};
    assert(n <= chunk_size);
    Chunk mask;
    std::memcpy(&mask, window + chunk_size - std::min(n, chunk_size), chunk_size);
    return chunk & mask;
}

// Gathers the top bit of each of the eight bytes of a word read from memory in the given
// byte order into one byte, with the bit of the byte first in memory lowest. The top bits,
// moved down to the bottom of their bytes, are multiplied into the top byte of the product,
// each to its own bit and with no carries: byte k of the word (k = 0 its lowest) meets byte
// 7 - k of the multiplier there. That byte is 1 << k for a little-endian word, whose byte k
// is the k-th in memory and gives bit k, and 1 << (7 - k) for a big-endian one, whose byte k
// is the (7 - k)-th.
template <std::endian order = std::endian::native>
constexpr unsigned top_bits(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t gather =
        order == std::endian::little ? 0x0102040810204080 : 0x8040201008040201;
    return static_cast<unsigned>((((word >> 7) & ones) * gather) >> 56);
}

// Bit i set for each byte i of the mask that is 0xFF, gathered a word at a time: for machines
// with no instruction that does it.
inline unsigned gathered_bits(Mask mask) {
    std::uint64_t words[2];
    std::memcpy(words, &mask, chunk_size);
    return top_bits(words[0]) | top_bits(words[1]) << 8;
}

// Bit i set for each byte i of the mask that is 0xFF.
inline unsigned bits(Mask mask) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(mask)));
#else
    return gathered_bits(mask);
#endif
}

}  // namespace kv2html::byte_chunks
