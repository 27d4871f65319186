// The command line as a user meets it: the built binary run through the shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli_support.h"

namespace kv2html::testing {
namespace {

const std::string usage = "Korvane source to HTML\nusage: kv2html [-tabsize] source [output]\n\n";

// Puts title into the text and the link unchanged, so it suits only names with nothing to escape
// or encode. The body brings its own markup, and its last font element stays open, as on the
// program's pages.
std::string page(const std::string& title, const std::string& body) {
    return "<html>\n<title>" + title + "</title>\n<body>\n<b>" + title + "</b> (<a href=\"" +
           title + "\">plain text</a>)\n<hr>\n<pre>\n" + body + "</pre>\n</body>\n</html>";
}

TEST(CommandLine, WithoutASourceShowsUsage) {
    const ScratchDir dir;
    // Arguments that start with a dash before the source are read as options, even a lone dash, so
    // none of these commands names a source.
    for (const char* command : {"$KV2HTML", "$KV2HTML -4", "$KV2HTML - -2"}) {
        const RunResult result = run_shell(command, dir.path());
        ASSERT_EQ(result.status, 1) << command << ": " << result.err;
        ASSERT_EQ(result.err, usage) << command;
        ASSERT_EQ(result.out, "") << command;
    }
}

struct ArgumentCase {
    std::string args;         // the arguments after the program name
    // "-" stands for nothing because an empty body is a real expectation: it is what remains where
    // the tab is removed.
    std::string stdout_body;  // the body expected on standard output ("-" for nothing)
    std::string file_body;    // the body expected in out.html ("-" for no such file)
};

// GoogleTest finds this by argument-dependent lookup and shows a failing case by its arguments.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.args; }

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

// The source holds "x", a line feed, a tab and "y": the tab shows what tabsize became.
TEST_P(Arguments, AreReadLeftToRightUpToTheOutput) {
    const ScratchDir dir;
    dir.write("a.kv", "x\n\ty");
    const RunResult result = run_shell("$KV2HTML " + GetParam().args, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.err, "");
    // The body stands where the tab was, between the line feed and "y". "-" gives an empty string,
    // which matches both a silent standard output and dir.read() of a missing out.html.
    const auto expected = [](const std::string& body) {
        return body == "-" ? std::string() : page("a.kv", "<font color=000000>x\n" + body + "y");
    };
    ASSERT_EQ(result.out, expected(GetParam().stdout_body));
    // Needed beside the comparison below, since a missing file and an empty one read alike.
    ASSERT_EQ(std::filesystem::exists(dir.path() / "out.html"), GetParam().file_body != "-");
    ASSERT_EQ(dir.read("out.html"), expected(GetParam().file_body));
    // A name after the output must not become a file; the last case passes one.
    ASSERT_FALSE(std::filesystem::exists(dir.path() / "extra"));
}

// Only the byte after the dash counts, less 48, the code of "0": "-12" gives 49 - 48 = 1 space and
// "-tabsize" 116 - 48 = 68. A negative size removes the tab, and with no option it stays a tab.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Arguments,
    ::testing::Values(ArgumentCase{"a.kv", "\t", "-"}, ArgumentCase{"-4 a.kv", "    ", "-"},
                      ArgumentCase{"-12 a.kv", " ", "-"},   // one byte counts
                      ArgumentCase{"- a.kv", "", "-"},      // -48 removes tabs
                      ArgumentCase{"-\xc8 a.kv", "", "-"},  // signed: 200 is -56, so -104
                      ArgumentCase{"-tabsize a.kv", std::string(68, ' '), "-"},
                      ArgumentCase{"-4 -2 a.kv", "  ", "-"},  // the later one holds
                      ArgumentCase{"a.kv -3 out.html", "-", "   "},
                      ArgumentCase{"a.kv out.html -3", "-", "\t"},  // ignored after output
                      ArgumentCase{"a.kv out.html extra", "-", "\t"}));

TEST(CommandLine, MissingOrUnreadableSourceIsReportedAndTouchesNoOutput) {
    const ScratchDir dir;
    dir.write("old.html", "old");
    // A directory can be opened for reading on Linux and fails only when read, yet the message
    // must be the one for a missing file.
    std::filesystem::create_directory(dir.path() / "folder");
    for (const std::string source : {"missing.kv", "folder"}) {
        // The existing output would show a truncation, the new one a file created too early.
        for (const std::string output : {"old.html", "new.html"}) {
            const RunResult result = run_shell("$KV2HTML " + source + " " + output, dir.path());
            ASSERT_EQ(result.status, 1) << result.err;
            ASSERT_EQ(result.err, "Unable to open '" + source + "'\n");
            ASSERT_EQ(result.out, "");
            ASSERT_EQ(dir.read("old.html"), "old");
            ASSERT_FALSE(std::filesystem::exists(dir.path() / "new.html"));
        }
    }
}

TEST(CommandLine, OutputThatCannotBeOpenedIsReported) {
    const ScratchDir dir;
    dir.write("a.kv", "x");
    std::filesystem::create_directory(dir.path() / "folder");
    // The first output lacks its parent folders; the second is itself a folder.
    for (const std::string output : {"no/such/dir/out.html", "folder"}) {
        const RunResult result = run_shell("$KV2HTML a.kv " + output, dir.path());
        ASSERT_EQ(result.status, 1) << result.err;
        ASSERT_EQ(result.err, "Unable to open '" + output + "'\n");
        ASSERT_EQ(result.out, "");
    }
}

TEST(CommandLine, FailedWritesAreReported) {
    const ScratchDir dir;
    dir.write("a.kv", "int x;");
    // /dev/full opens normally and fails writes with "no space left", so the error is met after
    // the open has succeeded.
    RunResult result = run_shell("$KV2HTML a.kv /dev/full", dir.path());
    ASSERT_EQ(result.status, 1) << result.err;
    ASSERT_EQ(result.err, "Unable to write '/dev/full'\n");
    // Here the shell opens /dev/full, so the program knows it only as standard output and the
    // message names that.
    result = run_shell("$KV2HTML a.kv > /dev/full", dir.path());
    ASSERT_EQ(result.status, 1) << result.err;
    ASSERT_EQ(result.err, "Unable to write to standard output\n");
}

TEST(CommandLine, SourceNamedAsOutputIsReplacedByItsPage) {
    const ScratchDir dir;
    dir.write("a.kv", "int x;");
    const RunResult result = run_shell("$KV2HTML a.kv a.kv", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    // The page is right only if the source was read whole before its file was replaced. The space
    // after "int" belongs to the keyword's element.
    ASSERT_EQ(dir.read("a.kv"),
              page("a.kv", "<font color=0000ff>int </font><font color=000000>x;"));
}

TEST(CommandLine, SourceIsReadFromAPipe) {
    const ScratchDir dir;
    // A pipe has no length to ask for and cannot seek, so the source has to be read until it ends.
    // The pipe takes the place of the /dev/null that run_shell gives the shell.
    const RunResult result = run_shell("printf 'int' | $KV2HTML /dev/stdin", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.out, page("/dev/stdin", "<font color=0000ff>int"));
}

TEST(CommandLine, PathIsEscapedInTitleAndEncodedInLink) {
    const ScratchDir dir;
    // Holds characters that HTML, links and the shell each treat specially, hence shell_quote
    // below.
    const std::string folder = "a&b <c> \"d\" #1 %2";
    std::filesystem::create_directory(dir.path() / folder);
    dir.write(folder + "/x.kv", "1");
    const RunResult result = run_shell("$KV2HTML " + shell_quote(folder + "/x.kv"), dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    // The title needs only entities, so "#" and "%" stay. The link is percent-encoded instead:
    // "%2" becomes "%252", while the slash between folder and file is kept.
    const std::string title = "a&amp;b &lt;c&gt; &quot;d&quot; #1 %2/x.kv";
    ASSERT_EQ(result.out, "<html>\n<title>" + title + "</title>\n<body>\n<b>" + title +
                              "</b> (<a href=\"a%26b%20%3Cc%3E%20%22d%22%20%231%20%252/x.kv\">"
                              "plain text</a>)\n<hr>\n<pre>\n<font color=0000a0>1"
                              "</pre>\n</body>\n</html>");
}

// Whole pages of small sources, byte for byte, written by the program as a user runs it.
TEST(Pages, FixturesAreConvertedExactly) {
    const std::filesystem::path fixtures = KV2HTML_FIXTURES;
    // The commands run in the fixtures folder, so their relative names are also the titles on the
    // stored pages. In "-/" the slash is byte 47, which makes the tab size 47 - 48 = -1.
    const struct {
        std::string command;
        std::string page;
    } cases[] = {
        {"$KV2HTML -4 basics.kv", "basics.html"},
        {"$KV2HTML -/ tricky.kv", "tricky.html"},
        {"$KV2HTML -4 ../../examples/demo.kv", "demo.html"},
    };
    const ScratchDir scratch;
    for (const auto& c : cases) {
        const RunResult to_stdout = run_shell(c.command, fixtures);
        // The output goes to the scratch directory by its full path, which keeps the fixtures
        // folder unwritten. From the second case on, the run replaces the page of the case before.
        const RunResult to_file = run_shell(
            c.command + " " + shell_quote((scratch.path() / "page.html").string()), fixtures);
        ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
        ASSERT_EQ(to_file.status, 0) << to_file.err;
        std::ifstream expected_file(fixtures / c.page, std::ios::binary);
        // The empty braces make the end iterator. A fixture that cannot be opened gives an empty
        // string, and the comparisons then fail against any page.
        const std::string expected{std::istreambuf_iterator<char>(expected_file), {}};
        ASSERT_EQ(to_stdout.out, expected) << c.command;
        ASSERT_EQ(scratch.read("page.html"), expected) << c.command;
    }
}

}  // namespace
}  // namespace kv2html::testing
