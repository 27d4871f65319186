// The run state and the one type shared by the front end, the conversion and the page writer.
#pragma once

#include <cstdint>

namespace kv2html {

// One conversion runs per process, on one thread; these are its run variables.
inline const char* text = nullptr;         // the padded source (loaded_text.h); loaded by main,
                                           // read by the conversion as the start of its blocks
inline const char* cursor = nullptr;       // scan position; set to text by main, moved forward
                                           // by the conversion only
inline const char* token_start = nullptr;  // first byte not yet written; set by the conversion
inline int out = 1;                        // descriptor of the page; chosen by main, written by
                                           // the page writer only
inline int tabsize = 0;  // what a tab in whitespace becomes: 0 keeps it, n > 0 gives n spaces,
                         // below 0 removes it; set by main, read by the page writer

// How a token looks on the page. Two styles are equal only if both fields are.
struct Style {
    std::uint32_t color;  // 0xRRGGBB
    std::uint32_t flags;  // byte 0 set: bold; byte 1 set: italic; upper bytes give no markup
};

}  // namespace kv2html
