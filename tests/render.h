// Runs conversions in-process, from a byte string to a byte string.
#pragma once

#include <string>
#include <string_view>

#include "loaded_text.h"

namespace kv2html::testing {

// source (which may hold NUL bytes) as the program loads a text: its bytes, a NUL and the
// padding, in memory of exactly that size, so that a sanitizer sees any read past them.
SourceText padded_text(std::string_view source);

// The whole page for source converted with the given tab width and title.
std::string render(std::string_view source, int tab_width = 0, std::string_view title = "t.kv");

// The page without its header and trailer, for the same title "t.kv".
std::string render_body(std::string_view source, int tab_width = 0);

// The header and trailer written for the title "t.kv".
extern const std::string_view page_header;
extern const std::string_view page_trailer;

// Collects what the writer sends to out while it is alive; out is restored afterwards.
class CapturedOutput {
public:
    CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    ~CapturedOutput();
    std::string bytes() const;

private:
    int fd_;
    int saved_out_;
};

}  // namespace kv2html::testing
