#include "byte_chunks.h"

#include <gtest/gtest.h>

#include <string>

namespace kv2html::byte_chunks {
namespace {

Mask mask_of(const std::string& pattern) {  // "x" for 0xFF, "." for 0, sixteen of them
    Mask mask{};
    for (std::size_t i = 0; i < chunk_size; ++i) mask[i] = pattern[i] == 'x' ? -1 : 0;
    return mask;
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
        EXPECT_EQ(any(mask_of(c.pattern)), c.bits != 0) << c.pattern;
    }
}

// The portable gathering of top bits, used where the machine has no instruction for it.
TEST(ByteChunks, TopBitsGatherOneBitPerByte) {
    EXPECT_EQ(top_bits(0), 0u);
    EXPECT_EQ(top_bits(0xFF), 0x01u);
    EXPECT_EQ(top_bits(0xFF00000000000000), 0x80u);
    EXPECT_EQ(top_bits(0x80FF00000080FF00), 0xC6u);
    EXPECT_EQ(top_bits(0x7F7F7F7F7F7F7F7F), 0u);
}

TEST(ByteChunks, FirstBytesKeepsOnlyThePrefix) {
    const char text[] = "abcdefghijklmnop";
    for (std::size_t n = 0; n <= chunk_size; ++n) {
        char kept[chunk_size];
        store(kept, first_bytes(load(text), n));
        EXPECT_EQ(std::string(kept, chunk_size),
                  std::string(text, n) + std::string(chunk_size - n, '\0'));
    }
}

}  // namespace
}  // namespace kv2html::byte_chunks
