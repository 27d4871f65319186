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

TEST(ByteChunks, CountLeadingMatchesAndAnyMatch) {
    const struct {
        std::string pattern;
        std::size_t leading;
    } cases[] = {
        {"................", 0},  {"x...............", 1}, {"xxxxxxx.xxxxxxxx", 7},
        {"xxxxxxxx........", 8},  {"xxxxxxxxx.......", 9}, {"xxxxxxxxxxxxxxx.", 15},
        {"xxxxxxxxxxxxxxxx", 16}, {".xxxxxxxxxxxxxxx", 0}, {"xxxxxxxx.......x", 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leading_ones(mask_of(c.pattern)), c.leading) << c.pattern;
        EXPECT_EQ(any(mask_of(c.pattern)), c.pattern.find('x') != std::string::npos) << c.pattern;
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
