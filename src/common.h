// The run state and the one type shared by the front end, the conversion and the page writer.
#pragma once

#include <cstdint>

namespace kv2html {

// The run variables of a conversion. One conversion runs at a time on a thread: the program
// runs one, the site builder one on each of its threads.
inline thread_local const char* text = nullptr;    // the padded source (loaded_text.h); loaded
                                                   // by the front end, read by the conversion as
                                                   // the start of its blocks
inline thread_local const char* cursor = nullptr;  // scan position; set to text by the front
                                                   // end, moved forward by the conversion only
inline thread_local const char* token_start = nullptr;  // first byte not yet written; set by
                                                        // the conversion
inline thread_local int out = 1;      // descriptor of the page; chosen by the front end, written by
                                      // the page writer only
inline thread_local int tabsize = 0;  // what a tab in whitespace becomes: 0 keeps it, n > 0
                                      // gives n spaces, below 0 removes it; set by the front
                                      // end, read by the page writer

// How a token looks on the page. Two styles are equal only if both fields are.
struct Style {
    std::uint32_t color;  // 0xRRGGBB
    std::uint32_t flags;  // byte 0 set: bold; byte 1 set: italic; upper bytes give no markup
};

}  // namespace kv2html
