// A site built in one run: the sources found, the run decided by the site's rules, each
// source read, copied and converted on a pool of threads, each file written as the program
// writes an output, and the record kept. It reports to its front end through an Observer,
// always on the thread that called it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kv2html::site {

struct Options {
    std::string source;               // the source folder, as typed
    std::optional<std::string> site;  // the site folder, as typed; nothing: pages beside sources
    int tabsize = 4;
    bool crlf = false;
    unsigned jobs = 1;  // threads that convert
    bool dry_run = false;
    bool force = false;  // every page made again, changed or not
};

struct Counts {
    std::size_t made = 0;     // sources copied and converted
    std::size_t kept = 0;     // sources whose files were up to date
    std::size_t removed = 0;  // files removed
    std::size_t failed = 0;   // sources that failed or were left out
};

struct Observer {
    std::function<void(const std::string& message)> failed;  // one file failed or left out
    std::function<void(const std::string& line)> would;      // with dry_run: one thing it would do
    std::function<void(std::size_t done, std::size_t total, const std::string& path)> progress;
    std::function<bool()> stop_requested;  // asked now and then while the threads work
};

enum class Outcome {
    done,      // every source made or up to date
    failed,    // some sources failed or were left out; the rest were made
    unusable,  // a folder or the record could not be used: nothing was written
    refused,   // the folders given cannot make a site: nothing was written
    stopped,   // stop_requested said so: what was begun is whole, and recorded
};

Outcome build_site(const Options& options, const Observer& observer, Counts& counts);

}  // namespace kv2html::site
