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
void report(OutputFailure failure, const char* output_path,
            [[maybe_unused]] const OutputFile& output_file) {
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
#ifdef _WIN32
    } else if (failure == OutputFailure::kept) {
        say(std::string("Unable to write '") + output_path + "'; the page is in '" +
            output_file.kept_page() + "'\n");
#endif
    } else if (output_path) {
        say(std::string("Unable to write '") + output_path + "'\n");
    } else {
        say("Unable to write to standard output\n");
    }
}

// Says that the null device, which fills a closed standard descriptor, could not be opened.
void report_no_null_device() {
#ifdef _WIN32
    say("Unable to open 'NUL'\n");
#else
    say("Unable to open '/dev/null'\n");
#endif
}

// What the command line names: the source, and the output or nothing for standard output.
struct CommandLine {
    const char* source = nullptr;
    const char* output = nullptr;
};

// Reads the arguments in order, setting tabsize from each option. The first other argument is
// the source, the second the output; anything after the output, options too, is ignored.
// Nothing if no source is named.
std::optional<CommandLine> read_command_line(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            // Only the one byte after the "-" counts, taken as signed and with no range
            // check: -12 gives 1, and "-" alone gives -48, which removes tabs.
            tabsize = static_cast<signed char>(arg[1]) - '0';
        } else if (!line.source) {
            line.source = arg;
        } else {
            line.output = arg;
            break;
        }
    }
    if (!line.source) return std::nullopt;
    return line;
}

// The source at path, loaded; nothing if it cannot be. A standard descriptor closed at the
// start now reads as /dev/null: it was no source.
std::optional<LoadedSource> load(const char* path, const ClosedStandardDescriptors& closed) {
    const std::optional<int> named = descriptor_named(path);
    if (named && *named <= 2 && closed[static_cast<std::size_t>(*named)]) return std::nullopt;
    return load_source(path);
}

// Opens the named output, or standard output if path is nullptr, and makes it out. The source
// has been read already, so the output may be the source itself. Kept out of run, into which
// the conversion is inlined: measured, the conversion's loop then keeps more of its state in
// registers.
[[gnu::noinline]] OutputFailure open_output(OutputFile& output_file, const char* path,
                                            const FileIdentity& source) {
    const OutputFailure failure =
        path ? output_file.open(path, source) : output_file.open_standard_output(source);
    if (failure == OutputFailure::none) out = output_file.fd();
    return failure;
}

int run(int argc, char** argv) {
    const std::optional<ClosedStandardDescriptors> closed = open_closed_standard_descriptors();
    if (!closed) {
        // Standard error may be open though another standard descriptor could not be filled.
        report_no_null_device();
        return 1;
    }
    const std::optional<CommandLine> line = read_command_line(argc, argv);
    if (!line) {
        print_usage();
        return 1;
    }
    // A file-size limit then fails a write, which is reported, rather than killing the run
    // with no word and its temporary file left behind.
#ifdef SIGXFSZ
    ::signal(SIGXFSZ, SIG_IGN);
#endif
    const std::optional<LoadedSource> source = load(line->source, *closed);
    if (!source) {
        say(std::string("Unable to open '") + line->source + "'\n");
        return 1;
    }
    OutputFile output_file(*closed);
    if (const OutputFailure failure = open_output(output_file, line->output, source->identity);
        failure != OutputFailure::none) {
        report(failure, line->output, output_file);
        return 1;
    }
    text = cursor = source->bytes.get();
#ifdef _WIN32
    set_link_target(windows::link_target(line->source));
#endif
    convert(line->source);
    const OutputFailure failure = output_failed() ? OutputFailure::write : output_file.commit();
    if (failure != OutputFailure::none) {
        report(failure, line->output, output_file);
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
