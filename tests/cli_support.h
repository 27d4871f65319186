// Runs the built kv2html binary for real, through the shell, in a scratch directory.
#pragma once

#include <filesystem>
#include <string>

namespace kv2html::testing {

struct RunResult {
    int status;       // exit status, or 128 plus the signal that ended the shell
    std::string out;  // standard output
    std::string err;  // standard error
};

// A fresh directory under the system's temporary directory, removed with all it holds.
class ScratchDir {
public:
    ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }
    // Writes bytes to the file name inside the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Runs command with /bin/sh in dir, with $KV2HTML naming the binary, standard input from
// /dev/null, and every signal at its default action and none held.
RunResult run_shell(const std::string& command, const std::filesystem::path& dir);

// Quotes s for the shell.
std::string shell_quote(const std::string& s);

}  // namespace kv2html::testing
