// The front end: reads the command line, loads the source, chooses the output, runs the
// conversion and owns the exit status. It is the only place that reports failures.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>

#include "common.h"
#include "converter.h"
#include "output_file.h"
#include "page_output.h"
#include "source_file.h"
#ifdef _WIN32
#include "console_windows.h"
#include "path_windows.h"
#include "text_windows.h"
#endif

namespace kv2html {
namespace {

// Writes a message to standard error; a Windows console shows it as characters.
void say(const std::string& message) {
#ifdef _WIN32
    windows::write_message(message);
#else
    std::fputs(message.c_str(), stderr);
#endif
}

void print_usage() { say("Korvane source to HTML\nusage: kv2html [-tabsize] source [output]\n\n"); }

// Says why the output failed. Standard output, which has no name of its own on the command
// line, goes by the name a user can give it: /dev/stdout on Linux, its plain name on Windows.
void report(OutputFailure failure, const char* output_path, const OutputFile& output_file) {
    if (failure == OutputFailure::open && output_path) {
        say(std::string("Unable to open '") + output_path + "'\n");
    } else if (failure == OutputFailure::open) {
#ifdef _WIN32
        say("Unable to open standard output\n");
#else
        say("Unable to open '/dev/stdout'\n");
#endif
    } else if (failure == OutputFailure::unflushed) {
        say(std::string("Unable to flush '") + output_path + "'; the page is in its place\n");
    } else if (failure == OutputFailure::kept) {
        say(std::string("Unable to write '") + output_path + "'; the page is in '" +
            output_file.kept_page() + "'\n");
    } else if (output_path) {
        say(std::string("Unable to write '") + output_path + "'\n");
    } else {
        say("Unable to write to standard output\n");
    }
}

int run(int argc, char** argv) {
    const std::optional<ClosedStandardDescriptors> closed = open_closed_standard_descriptors();
    if (!closed) {
        // Standard error may be open though another standard descriptor could not be filled.
#ifdef _WIN32
        say("Unable to open 'NUL'\n");
#else
        say("Unable to open '/dev/null'\n");
#endif
        return 1;
    }
    if (argc < 2) {
        print_usage();
        return 1;
    }
    // A file-size limit then fails a write, which is reported, rather than killing the run
    // with no word and its temporary file left behind.
#ifdef SIGXFSZ
    ::signal(SIGXFSZ, SIG_IGN);
#endif
    SourceText source;  // lives until the process ends: text points into it
    FileIdentity source_identity{};
    const char* title = nullptr;
    const char* output_path = nullptr;
    OutputFile output_file(*closed);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            // Only the one byte after the "-" counts, taken as signed and with no range
            // check: -12 gives 1, and "-" alone gives -48, which removes tabs.
            tabsize = static_cast<signed char>(arg[1]) - '0';
        } else if (!title) {
            // A standard descriptor closed at the start now reads as /dev/null: it was no source.
            const std::optional<int> named = descriptor_named(arg);
            std::optional<LoadedSource> loaded;
            if (!named || *named > 2 || !(*closed)[static_cast<std::size_t>(*named)]) {
                loaded = load_source(arg);
            }
            if (!loaded) {
                say(std::string("Unable to open '") + arg + "'\n");
                return 1;
            }
            source = std::move(loaded->bytes);
            source_identity = loaded->identity;
            text = source.get();
            title = arg;
        } else {
            // The source has been read already, so the output may be the source itself.
            const OutputFailure failure = output_file.open(arg, source_identity);
            if (failure != OutputFailure::none) {
                report(failure, arg, output_file);
                return 1;
            }
            out = output_file.fd();
            output_path = arg;
            break;  // anything after the output, options too, is ignored
        }
    }
    if (!title) {
        print_usage();
        return 1;
    }
    if (!output_path) {
        if (const OutputFailure failure = output_file.open_standard_output(source_identity);
            failure != OutputFailure::none) {
            report(failure, nullptr, output_file);
            return 1;
        }
        out = output_file.fd();
    }
    cursor = text;
#ifdef _WIN32
    set_link_target(windows::link_target(title));
#endif
    convert(title);
    const OutputFailure failure = output_failed() ? OutputFailure::write : output_file.commit();
    if (failure != OutputFailure::none) {
        report(failure, output_path, output_file);
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace kv2html

#ifdef _WIN32
// Windows hands the arguments over in UTF-16: each is taken as UTF-8, so that a name's bytes
// on the page are those it has on Linux.
int wmain(int argc, wchar_t** argv) {
    return kv2html::windows::run_with_utf8_arguments(argc, argv, kv2html::run);
}
#else
int main(int argc, char** argv) { return kv2html::run(argc, argv); }
#endif
