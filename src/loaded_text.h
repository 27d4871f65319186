// What a loaded text is, as every loader makes it and every reader relies on: the file's
// bytes, the NUL that ends the text, and then text_padding zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kv2html {

// The conversion reads the text 16 or 64 bytes at a time from any position up to its NUL,
// without looking where the text ends; the widest of those reads, a block of 64 bytes that
// holds the NUL, reaches at most 63 bytes past it.
inline constexpr std::size_t text_padding = 64;

struct FreeBytes {
    void operator()(char* bytes) const { std::free(bytes); }
};

// A loaded text, in memory from std::malloc (or std::aligned_alloc), released by std::free.
using SourceText = std::unique_ptr<char[], FreeBytes>;

// How many bytes a text of length bytes takes with its NUL and padding; 0 if that does not
// fit in a size_t.
constexpr std::size_t padded_size(std::size_t length) {
    return length > SIZE_MAX - 1 - text_padding ? 0 : length + 1 + text_padding;
}

// Memory for a text of length bytes, with its NUL and padding, or nullptr.
inline SourceText allocate_text(std::size_t length) {
    const std::size_t size = padded_size(length);
    return SourceText(size == 0 ? nullptr : static_cast<char*>(std::malloc(size)));
}

// Puts the NUL and the padding behind the length bytes at bytes, which must have room for
// padded_size(length) bytes.
inline void end_text(char* bytes, std::size_t length) {
    std::memset(bytes + length, 0, 1 + text_padding);
}

}  // namespace kv2html
