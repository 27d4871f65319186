// A named output, replaced only once the whole page is there.
#pragma once

#include <string>

namespace kv2html {

// A regular file, or one that does not exist yet, is written as a temporary file beside it
// that replaces it only once the whole page is there, so a failed run leaves the old file
// (which may be the source itself) as it was. Anything else, such as /dev/null or a FIFO, is
// written directly, and so is a file in a directory where no temporary file can be made.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // removes the temporary file unless the page was committed

    // Opens the output named path; false if it cannot be.
    bool open(const char* path);

    int fd() const { return fd_; }

    // Closes the file and puts the page in place; false if either fails.
    bool commit();

private:
    int fd_ = -1;
    std::string temp_path_;  // the temporary being written; removed unless committed
    std::string target_;     // the file the page is to replace
};

}  // namespace kv2html
