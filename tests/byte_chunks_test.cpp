#include "byte_chunks.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>

namespace kv2html::byte_chunks {
namespace {

Mask mask_of(const std::string& pattern) {  // "x" for 0xFF, "." for 0, sixteen of them
    Mask mask{};
    for (std::size_t i = 0; i < chunk_size; ++i) mask[i] = pattern[i] == 'x' ? -1 : 0;
    return mask;
}

// Bit i for each byte i of the mask with its top bit set: the model bits() follows.
unsigned bits_byte_by_byte(Mask mask) {
    unsigned bits = 0;
    for (std::size_t i = 0; i < chunk_size; ++i) bits |= (mask[i] < 0 ? 1u : 0u) << i;
    return bits;
}

TEST(ByteChunks, BitsGiveOneBitPerMatchingByte) {
    const struct {
        std::string pattern;
        unsigned bits;
    } cases[] = {
        {"................", 0x0000}, {"x...............", 0x0001}, {"xxxxxxx.xxxxxxxx", 0xFF7F},
        {"........x.......", 0x0100}, {"...............x", 0x8000}, {"xxxxxxxxxxxxxxxx", 0xFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bits(mask_of(c.pattern)), c.bits) << c.pattern;
        EXPECT_EQ(gathered_bits(mask_of(c.pattern)), c.bits) << c.pattern;
    }
}

// Both ways of gathering, the machine's instruction where there is one and the portable one,
// on random masks.
TEST(ByteChunks, BitsAgreeWithTheByteByByteModel) {
    std::mt19937 random(7);
    for (int round = 0; round < 10000; ++round) {
        Mask mask{};
        const auto pattern = random();
        for (std::size_t i = 0; i < chunk_size; ++i) mask[i] = (pattern >> i & 1) ? -1 : 0;
        EXPECT_EQ(bits(mask), bits_byte_by_byte(mask));
        EXPECT_EQ(gathered_bits(mask), bits_byte_by_byte(mask));
    }
}

// The portable gathering of top bits, for words read from memory in either byte order, so
// that the big-endian way is checked on a little-endian machine too: the first byte in
// memory is the lowest of a little-endian word and the highest of a big-endian one.
TEST(ByteChunks, TopBitsGatherOneBitPerByteInMemoryOrder) {
    const struct {
        std::uint64_t word;
        unsigned little, big;
    } cases[] = {
        {0, 0, 0},
        {0xFF, 0x01, 0x80},
        {0xFF00000000000000, 0x80, 0x01},
        {0x80FF00000080FF00, 0xC6, 0x63},
        {0x7F7F7F7F7F7F7F7F, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(top_bits<std::endian::little>(c.word), c.little) << std::hex << c.word;
        EXPECT_EQ(top_bits<std::endian::big>(c.word), c.big) << std::hex << c.word;
    }
    // Eight bytes as they lie in memory, and the words they make in each byte order.
    std::mt19937 random(7);
    for (int round = 0; round < 10000; ++round) {
        std::uint64_t little = 0, big = 0;
        unsigned expected = 0;
        for (unsigned i = 0; i < 8; ++i) {
            const std::uint64_t byte = random() & 0xFF;
            little |= byte << (8 * i);
            big |= byte << (8 * (7 - i));
            expected |= static_cast<unsigned>(byte >> 7) << i;
        }
        EXPECT_EQ(top_bits<std::endian::little>(little), expected) << std::hex << little;
        EXPECT_EQ(top_bits<std::endian::big>(big), expected) << std::hex << big;
    }
}

TEST(ByteChunks, FirstBytesKeepsOnlyThePrefix) {
    const char text[] = "abcdefghijklmnop";
    for (std::size_t n = 0; n <= chunk_size; ++n) {
        char kept[chunk_size];
        store(kept, first_bytes(load(text), n));
        EXPECT_EQ(std::string(kept, chunk_size),
                  std::string(text, n) + std::string(chunk_size - n, '\0'));
    }
    // More than a chunk is a caller's error: a debug build stops at the contract check, and
    // every build keeps the chunk whole rather than read before its window.
    for (const std::size_t n : std::initializer_list<std::size_t>{17, 31, 32, 1000}) {
        char kept[chunk_size] = {};
        EXPECT_DEBUG_DEATH(store(kept, first_bytes(load(text), n)), "") << n;
#ifdef NDEBUG
        EXPECT_EQ(std::string(kept, chunk_size), std::string(text, chunk_size)) << n;
#endif
    }
}

}  // namespace
}  // namespace kv2html::byte_chunks
