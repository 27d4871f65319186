// kv2html-site's front end: reads the command line, keeps the signals that would end the run
// until the run can stop whole, shows progress on a terminal, reports failures and owns the
// exit status.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "output_file.h"
#include "site_builder.h"
#include "site_rules.h"
#ifdef _WIN32
#include "console_windows.h"
#include "text_windows.h"
#endif

namespace kv2html::site {
namespace {

constexpr std::string_view usage =
    "usage: kv2html-site [options] SOURCE_FOLDER [SITE_FOLDER]\n"
    "Converts every Korvane source (NAME.kv) below SOURCE_FOLDER into a page, NAME.kv.html:\n"
    "with SITE_FOLDER, a copy of each source and its page at the source's path in it, and an\n"
    "index.html in each of its folders; without, each page beside its source.\n"
    "  --tabs=N      each tab between tokens as N spaces (1 to 9), keep or remove (4)\n"
    "  --crlf        copies with CR LF line ends, as a line comment needs (with SITE_FOLDER)\n"
    "  --jobs=N      N threads (all cores)\n"
    "  --force       make every page again, changed or not\n"
    "  --dry-run     print what would be done, and do nothing\n"
    "  --quiet       print nothing but failures\n"
    "  --help        print this and exit\n"
    "  --version     print the version and exit\n";

void say(const std::string& message) {
#ifdef _WIN32
    windows::write_message("kv2html-site: " + message + "\n");
#else
    const std::string line = "kv2html-site: " + message + "\n";
    std::fputs(line.c_str(), stderr);
#endif
}

// A bad command line: its message, then the usage, and status 2.
int refuse(const std::string& message) {
    say(message);
    std::fputs(usage.data(), stderr);
    return 2;
}

struct CommandLine {
    Options options;
    bool quiet = false;
};

// The command line, or the exit status when it says to stop at once.
std::variant<CommandLine, int> read_command_line(int argc, char** argv) {
    CommandLine line;
    line.options.jobs = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::string> folders;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options_end || !arg.starts_with("--")) {
            if (!options_end && arg.starts_with('-') && arg != "-") {
                return refuse("unknown option '" + std::string(arg) + "'");
            }
            folders.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        const bool takes_value = name == "--tabs" || name == "--jobs";
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
        } else if (takes_value && i + 1 < argc) {
            value = argv[++i];
        }
        if (!takes_value && value)
            return refuse("option '" + std::string(name) + "' takes no value");
        if (takes_value && !value)
            return refuse("option '" + std::string(name) + "' needs a value");
        if (name == "--help") {
            std::fputs(usage.data(), stdout);
            return 0;
        } else if (name == "--version") {
            std::fputs("kv2html-site " KV2HTML_VERSION "\n", stdout);
            return 0;
        } else if (name == "--tabs") {
            const std::optional<int> tabsize = parse_tabs(*value);
            if (!tabsize)
                return refuse("--tabs takes 1 to 9, keep or remove, not '" + std::string(*value) +
                              "'");
            line.options.tabsize = *tabsize;
        } else if (name == "--jobs") {
            unsigned jobs = 0;
            const auto [end, error] =
                std::from_chars(value->data(), value->data() + value->size(), jobs);
            if (error != std::errc() || end != value->data() + value->size() || jobs == 0 ||
                jobs > 1024) {
                return refuse("--jobs takes a number of threads from 1 to 1024, not '" +
                              std::string(*value) + "'");
            }
            line.options.jobs = jobs;
        } else if (name == "--crlf") {
            line.options.crlf = true;
        } else if (name == "--force") {
            line.options.force = true;
        } else if (name == "--dry-run") {
            line.options.dry_run = true;
        } else if (name == "--quiet") {
            line.quiet = true;
        } else {
            return refuse("unknown option '" + std::string(name) + "'");
        }
    }
    if (folders.empty()) return refuse("no source folder");
    if (folders.size() > 2) return refuse("one source folder and one site folder at most");
    for (const std::string& folder : folders) {
        if (folder.empty()) return refuse("an empty folder name");
    }
    line.options.source = folders[0];
    if (folders.size() == 2) line.options.site = folders[1];
    if (line.options.crlf && !line.options.site) {
        return refuse("--crlf writes copies, which need a site folder");
    }
    return line;
}

#ifndef _WIN32
// The signals whose default is to end the process, bar those of faults: blocked in every
// thread for the whole run, so that none ends it while a file takes its place, and taken
// here instead, where the run can stop whole. One ignored at the start (nohup) stays so.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1,
                                    SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF}) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&set, signal_number);
        }
    }
    return set;
}

// A signal that arrived, taken now, or 0.
int take_signal(const sigset_t& set) {
    const timespec now{0, 0};
    const int taken = ::sigtimedwait(&set, nullptr, &now);
    return taken > 0 ? taken : 0;
}

// Ends the process by signal_number, as it would have ended had the signal not been held.
void end_by(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal_number);
    ::raise(signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
}
#endif

// Progress as a line that a terminal shows over and over, and nothing elsewhere.
class Progress {
public:
    explicit Progress(bool shown) : shown_(shown) {}

    void show(std::size_t done, std::size_t total, const std::string& path) {
        if (!shown_) return;
        std::printf("\r[%zu/%zu] %s\x1b[K", done, total, path.c_str());
        std::fflush(stdout);
        showing_ = true;
    }
    void clear() {
        if (!showing_) return;
        std::fputs("\r\x1b[K", stdout);
        std::fflush(stdout);
        showing_ = false;
    }

private:
    bool shown_;
    bool showing_ = false;
};

int run(int argc, char** argv) {
    if (!open_closed_standard_descriptors()) {
        say("Unable to open '/dev/null'");
        return 1;
    }
    std::variant<CommandLine, int> read = read_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&read)) return *status;
    const CommandLine& line = std::get<CommandLine>(read);
#ifndef _WIN32
    // A file-size limit fails a write, which is reported, rather than killing the run.
    ::signal(SIGXFSZ, SIG_IGN);
    const sigset_t held = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    int taken = 0;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
#else
    const bool terminal = windows::is_console_output();
#endif
    Progress progress(terminal && !line.quiet);
    Observer observer;
    observer.failed = [&progress](const std::string& message) {
        progress.clear();
        say(message);
    };
    observer.would = [](const std::string& what) { std::printf("%s\n", what.c_str()); };
    observer.progress = [&progress](std::size_t done, std::size_t total, const std::string& path) {
        progress.show(done, total, path);
    };
#ifndef _WIN32
    observer.stop_requested = [&] { return (taken = take_signal(held)) != 0; };
#endif
    Counts counts;
    const Outcome outcome = build_site(line.options, observer, counts);
    progress.clear();
    if (terminal && !line.quiet && !line.options.dry_run &&
        (outcome == Outcome::done || outcome == Outcome::failed)) {
        std::printf("kv2html-site: %zu pages made, %zu up to date, %zu removed\n", counts.made,
                    counts.kept, counts.removed);
    }
    std::fflush(stdout);
#ifndef _WIN32
    if (taken == 0) taken = take_signal(held);
    if (taken != 0) end_by(taken);
#endif
    switch (outcome) {
        case Outcome::done: return 0;
        case Outcome::refused: return 2;
        default: return 1;
    }
}

}  // namespace
}  // namespace kv2html::site

#ifdef _WIN32
// Windows hands the arguments over in UTF-16: each is taken as UTF-8.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    std::vector<char*> pointers;
    for (int i = 0; i < argc; ++i) arguments.push_back(kv2html::windows::to_utf8(argv[i]));
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return kv2html::site::run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return kv2html::site::run(argc, argv); }
#endif
