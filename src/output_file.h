// A named output: the page replaces the file only once it is all there, and a descriptor
// named as a file is written as the descriptor it is.
#pragma once

#include <sys/stat.h>

#include <string>

#include "source_file.h"

namespace kv2html {

// Why an output failed, which decides what the front end says.
enum class OutputFailure {
    none,
    open,   // refused before any work, as a plain open would refuse it
    write,  // no room, or the page could not be written or put in place
};

// How each kind of output is written:
// - a regular file, or a name that does not exist yet: as a temporary file beside it, which
//   is renamed over it once the whole page is there, so a failed or interrupted run leaves
//   the old file (which may be the source itself) as it was;
// - where no temporary file may be made (permissions), or the rename is refused, but the file
//   may be written: in place, as a plain open would, except when it is the source;
// - a name for an open descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N): through that
//   descriptor, from where it stands;
// - anything else (/dev/null, a FIFO, a terminal): opened and written directly.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // removes the temporary file unless the page was put in place

    // Opens the output named path, for a page made from source.
    OutputFailure open(const char* path, const FileIdentity& source);

    // Where the page is to be written.
    int fd() const { return fd_; }

    // Closes the output and puts the page in place.
    OutputFailure commit();

private:
    // Starts the page in a temporary file beside target_, which replaces the file replaced,
    // if there is one, or is made anew.
    OutputFailure start_page(const char* path, const struct stat* replaced = nullptr);
    OutputFailure write_in_place(const char* path);

    int fd_ = -1;
    bool owned_ = false;      // fd_ was opened here, and is closed here
    int existing_ = -1;       // the file to be replaced, open for writing, if it exists
    bool is_source_ = false;  // the file to be replaced is the source
    std::string temp_path_;   // the temporary being written; removed unless renamed
    std::string target_;      // the file the page is to replace
};

}  // namespace kv2html
