// Faults met for real: full and closed outputs, size and memory limits, special files,
// permissions and symbolic links, all through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"

namespace kv2html::testing {
namespace {

namespace fs = std::filesystem;

// The source most cases convert.
const std::string small_source = "int x;";

std::string page(const std::string& title, const std::string& body) {
    return "<html>\n<title>" + title + "</title>\n<body>\n<b>" + title + "</b> (<a href=\"" +
           title + "\">plain text</a>)\n<hr>\n<pre>\n" + body + "</pre>\n</body>\n</html>";
}

std::string small_page(const std::string& title) {
    return page(title, "<font color=0000ff>int </font><font color=000000>x;");
}

// A source of at least size bytes with markup, entities and tabs on every line.
std::string source_of_size(std::size_t size) {
    const std::string line = "int x = a < b;\t// c & d\r\n";
    std::string source;
    while (source.size() < size) {
        source += line;
    }
    return source;
}

// What follows the header, so that pages of sources with different names can be compared.
std::string body_of(const std::string& page_bytes) {
    const std::size_t start = page_bytes.find("<pre>\n");
    return start == std::string::npos ? "no page: " + page_bytes : page_bytes.substr(start + 6);
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777u;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Everything under dir that a run could change: each entry's type, mode, and its bytes or
// link target (only the size of a file too large to read). Equal snapshots before and after
// a run mean it created, truncated, replaced and left behind nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        const fs::file_status status = entry.symlink_status();
        std::string& state = entries[name];
        if (fs::is_symlink(status)) {
            state = "link to " + fs::read_symlink(entry.path()).string();
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o ", mode_of(entry.path()));
        state = mode;
        if (fs::is_regular_file(status)) {
            state += entry.file_size() > (1u << 20) ? std::to_string(entry.file_size()) + " bytes"
                                                    : read_file(entry.path());
        } else {
            state += fs::is_directory(status) ? "directory" : "special";
        }
    }
    return entries;
}

// Names of temporary pages left under dir.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& [name, state] : snapshot(dir)) {
        if (fs::path(name).filename().string().starts_with(".kv2html-")) found.push_back(name);
    }
    return found;
}

// Root ignores file permissions, so runs that depend on them are made as the user nobody.
constexpr uid_t nobody = 65534;

std::string unprivileged(const std::string& command) {
    if (::geteuid() != 0) return command;
    return "setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -c " +
           shell_quote(command);
}

// Hands dir to the user the unprivileged runs are made as. Returns why that cannot be done,
// or nothing if it can.
std::string prepare_unprivileged(const ScratchDir& dir) {
    if (::geteuid() != 0) return "";
    if (::chown(dir.path().c_str(), nobody, nobody) != 0) {
        return "runs as root, which ignores permissions, and cannot hand a directory to nobody";
    }
    const RunResult probe = run_shell(unprivileged("$KV2HTML /dev/null"), dir.path());
    if (probe.status != 0) {
        return "runs as root, which ignores permissions, and cannot run the binary as user "
               "nobody through setpriv: " +
               probe.err;
    }
    return "";
}

struct FaultCase {
    std::string command;
    int status;
    std::string err;
};

TEST(WriteFaults, AreReportedOnceWhereverTheyHappen) {
    const ScratchDir dir;
    dir.write("small.kv", small_source);
    dir.write("large.kv", source_of_size(200 * 1024));  // a page of several write buffers
    const std::string to_stdout = "Unable to write to standard output\n";
    const FaultCase cases[] = {
        {"$KV2HTML large.kv /dev/full", 1, "Unable to write '/dev/full'\n"},
        {"$KV2HTML large.kv > /dev/full", 1, to_stdout},
        {"$KV2HTML small.kv >&-", 1, to_stdout},
        {"$KV2HTML large.kv >&-", 1, to_stdout},
        // With standard output closed, the source and then the output take descriptor 1.
        {"$KV2HTML small.kv out.html >&-", 0, ""},
    };
    for (const FaultCase& c : cases) {
        const RunResult result = run_shell(c.command, dir.path());
        EXPECT_EQ(result.status, c.status) << c.command;
        EXPECT_EQ(result.err, c.err) << c.command;
        EXPECT_EQ(result.out, "") << c.command;
    }
    EXPECT_EQ(dir.read("out.html"), small_page("small.kv"));
}

// /bin/sh counts ulimit -f in 512-byte blocks (an interactive bash in 1024-byte ones); the
// pages below exceed the limit either way, once within the page buffer and once beyond it.
TEST(FileSizeLimit, FailedReplacementLeavesEveryFileAsItWas) {
    const std::string limit = "ulimit -f 8; trap '' XFSZ; exec ";
    const ScratchDir dir;
    dir.write("tiny.kv", small_source);
    dir.write("medium.kv", source_of_size(8 * 1024));
    dir.write("large.kv", source_of_size(200 * 1024));
    dir.write("old.html", "old page");
    fs::permissions(dir.path() / "old.html", fs::perms(0640));
    const std::map<std::string, std::string> before = snapshot(dir.path());
    for (const std::string args : {"medium.kv old.html", "large.kv old.html", "medium.kv medium.kv",
                                   "large.kv large.kv", "large.kv new.html"}) {
        const RunResult result = run_shell(limit + "$KV2HTML " + args, dir.path());
        const std::string output = args.substr(args.find(' ') + 1);
        EXPECT_EQ(result.status, 1) << args;
        EXPECT_EQ(result.err, "Unable to write '" + output + "'\n") << args;
        EXPECT_EQ(snapshot(dir.path()), before) << args;
    }
    // The same limit lets a small page through.
    const RunResult result = run_shell(limit + "$KV2HTML tiny.kv old.html", dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(dir.read("old.html"), small_page("tiny.kv"));
    EXPECT_EQ(mode_of(dir.path() / "old.html"), 0640u);
}

TEST(Sources, FifosAndDevicesAreReadToTheirEnd) {
    const ScratchDir dir;
    // Around the size of the first read buffer, and several times beyond it.
    for (const std::size_t size : {0, 65535, 65536, 200000}) {
        const std::string source = source_of_size(size).substr(0, size);
        dir.write("plain.kv", source);
        const RunResult plain = run_shell("$KV2HTML plain.kv", dir.path());
        const RunResult fifo = run_shell(
            "rm -f f.kv && mkfifo f.kv && { timeout 10 cat plain.kv > f.kv & } && $KV2HTML f.kv",
            dir.path());
        EXPECT_EQ(fifo.status, 0) << size;
        EXPECT_EQ(fifo.err, "") << size;
        EXPECT_EQ(body_of(fifo.out), body_of(plain.out)) << size;
    }
    const RunResult null = run_shell("$KV2HTML /dev/null", dir.path());
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.out, page("/dev/null", ""));
}

// A source that cannot be held in memory is reported like one that cannot be opened, and
// the output is left alone. The limit is far below the sparse file and the piped bytes.
TEST(Sources, BeyondTheAddressSpaceLimitAreReportedAndTouchNoOutput) {
    const std::string limit = "ulimit -v 65536; exec ";
    const ScratchDir dir;
    dir.write("tiny.kv", small_source);
    if (run_shell(limit + "$KV2HTML tiny.kv", dir.path()).status != 0) {
        GTEST_SKIP() << "the binary cannot run within 64 MiB of address space at all "
                        "(a sanitizer build reserves far more)";
    }
    fs::resize_file(dir.write("huge.kv", ""), std::uintmax_t{4} << 30);
    dir.write("old.html", "old page");
    const std::map<std::string, std::string> before = snapshot(dir.path());
    const FaultCase cases[] = {
        {limit + "$KV2HTML huge.kv", 1, "Unable to open 'huge.kv'\n"},
        {limit + "$KV2HTML huge.kv old.html", 1, "Unable to open 'huge.kv'\n"},
        {limit + "$KV2HTML huge.kv new.html", 1, "Unable to open 'huge.kv'\n"},
        {"head -c 100000000 /dev/zero | (" + limit + "$KV2HTML /dev/stdin old.html)", 1,
         "Unable to open '/dev/stdin'\n"},
    };
    for (const FaultCase& c : cases) {
        const RunResult result = run_shell(c.command, dir.path());
        EXPECT_EQ(result.status, c.status) << c.command;
        EXPECT_EQ(result.err, c.err) << c.command;
        EXPECT_EQ(result.out, "") << c.command;
        EXPECT_EQ(snapshot(dir.path()), before) << c.command;
    }
}

// The whole source is read before the output is opened, so the page may replace it.
TEST(Sources, ThatThePageReplacesAreConvertedWhole) {
    const ScratchDir dir;
    const std::string source = source_of_size(3 << 20);
    dir.write("copy.kv", source);
    ASSERT_EQ(run_shell("$KV2HTML copy.kv expected.html", dir.path()).status, 0);
    const std::string expected = body_of(dir.read("expected.html"));

    dir.write("self.kv", source);
    RunResult result = run_shell("$KV2HTML self.kv self.kv", dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(body_of(dir.read("self.kv")) == expected) << "the page differs";

    // No temporary file can be made beside it, so the page is written over the source.
    if (const std::string why = prepare_unprivileged(dir); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory(dir.path() / "ro");
    fs::permissions(dir.write("ro/self.kv", source), fs::perms(0666));
    fs::permissions(dir.path() / "ro", fs::perms(0555));
    result = run_shell(unprivileged("$KV2HTML ro/self.kv ro/self.kv"), dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(body_of(dir.read("ro/self.kv")) == expected) << "the page differs";
}

TEST(Permissions, AreHonouredForSourceAndOutput) {
    const ScratchDir dir;
    if (const std::string why = prepare_unprivileged(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", small_source);
    fs::permissions(dir.write("secret.kv", small_source), fs::perms::none);
    dir.write("old.html", "old page");
    const fs::path own_protected = dir.write("protected.html", "protected page");
    if (::geteuid() == 0 && ::chown(own_protected.c_str(), nobody, nobody) != 0) {
        GTEST_SKIP() << "cannot hand a file to nobody";
    }
    fs::permissions(own_protected, fs::perms(0444));
    fs::create_directory(dir.path() / "ro");
    fs::permissions(dir.write("ro/writable.html", "old page"), fs::perms(0666));
    fs::permissions(dir.path() / "ro", fs::perms(0555));
    const std::map<std::string, std::string> before = snapshot(dir.path());

    const FaultCase failures[] = {
        {"$KV2HTML secret.kv", 1, "Unable to open 'secret.kv'\n"},
        {"$KV2HTML secret.kv old.html", 1, "Unable to open 'secret.kv'\n"},
        {"$KV2HTML secret.kv new.html", 1, "Unable to open 'secret.kv'\n"},
        {"$KV2HTML a.kv ro/new.html", 1, "Unable to open 'ro/new.html'\n"},
        // The page must not replace a file its user may not write, though the directory
        // would let it.
        {"$KV2HTML a.kv protected.html", 1, "Unable to open 'protected.html'\n"},
    };
    for (const FaultCase& c : failures) {
        const RunResult result = run_shell(unprivileged(c.command), dir.path());
        EXPECT_EQ(result.status, c.status) << c.command;
        EXPECT_EQ(result.err, c.err) << c.command;
        EXPECT_EQ(result.out, "") << c.command;
        EXPECT_EQ(snapshot(dir.path()), before) << c.command;
    }

    // No temporary file can be made beside it, so the writable file is written in place.
    const RunResult result = run_shell(unprivileged("$KV2HTML a.kv ro/writable.html"), dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.read("ro/writable.html"), small_page("a.kv"));
    EXPECT_EQ(mode_of(dir.path() / "ro/writable.html"), 0666u);
}

TEST(Outputs, KeepTheOwnerAndModeOfTheFileTheyReplaceOrFollowTheUmask) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    for (const unsigned mode : {0600u, 0640u, 0755u, 0604u}) {
        fs::permissions(dir.write("old.html", "old page"), fs::perms(mode));
        const RunResult result = run_shell("$KV2HTML a.kv old.html", dir.path());
        EXPECT_EQ(result.status, 0) << mode;
        EXPECT_EQ(dir.read("old.html"), small_page("a.kv")) << mode;
        EXPECT_EQ(mode_of(dir.path() / "old.html"), mode) << std::oct << mode;
    }
    // Run as root, the page stays with the owner of the file it replaces.
    if (::geteuid() == 0 && ::chown((dir.path() / "old.html").c_str(), nobody, nobody) == 0) {
        EXPECT_EQ(run_shell("$KV2HTML a.kv old.html", dir.path()).status, 0);
        struct stat info {};
        ASSERT_EQ(::stat((dir.path() / "old.html").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, nobody);
        EXPECT_EQ(info.st_gid, nobody);
    }
    const struct {
        std::string umask;
        unsigned mode;
    } created[] = {{"000", 0666u}, {"022", 0644u}, {"027", 0640u}, {"077", 0600u}, {"137", 0640u}};
    for (const auto& c : created) {
        fs::remove(dir.path() / "new.html");
        const RunResult result =
            run_shell("umask " + c.umask + "; $KV2HTML a.kv new.html", dir.path());
        EXPECT_EQ(result.status, 0) << c.umask;
        EXPECT_EQ(dir.read("new.html"), small_page("a.kv")) << c.umask;
        EXPECT_EQ(mode_of(dir.path() / "new.html"), c.mode) << c.umask;
    }
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST(Outputs, SpecialFilesAreWrittenInPlace) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    const RunResult fifo = run_shell(
        "mkfifo pipe && { timeout 10 cat pipe > got & } && $KV2HTML a.kv pipe && wait", dir.path());
    EXPECT_EQ(fifo.status, 0);
    EXPECT_EQ(fifo.err, "");
    EXPECT_EQ(dir.read("got"), small_page("a.kv"));
    EXPECT_TRUE(fs::is_fifo(dir.path() / "pipe"));
    const RunResult null = run_shell("$KV2HTML a.kv /dev/null", dir.path());
    EXPECT_EQ(null.status, 0);
    EXPECT_EQ(null.err, "");
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

struct LinkCase {
    std::string setup;   // shell commands that make the links, run before the conversion
    std::string output;  // the output as named on the command line
    std::string target;  // the file that must receive the page
    unsigned mode;       // the mode the target must have afterwards
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.setup; }

class LinkedOutputs : public ::testing::TestWithParam<LinkCase> {};

// The page replaces the file a link leads to, and the links stay as they were.
TEST_P(LinkedOutputs, ReplaceTheFileTheLinksLeadTo) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    fs::create_directory(dir.path() / "sub");
    fs::permissions(dir.write("real.html", "old page"), fs::perms(0640));
    fs::permissions(dir.write("sub/real.html", "old page"), fs::perms(0640));
    ASSERT_EQ(run_shell(GetParam().setup, dir.path()).status, 0);
    std::map<std::string, std::string> links;
    for (const auto& [name, state] : snapshot(dir.path())) {
        if (state.starts_with("link to ")) links[name] = state;
    }

    const RunResult result = run_shell("umask 022; $KV2HTML a.kv " + GetParam().output, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir.path() / GetParam().target), small_page("a.kv"));
    EXPECT_EQ(mode_of(dir.path() / GetParam().target), GetParam().mode);
    for (const auto& [name, state] : links) {
        EXPECT_EQ(snapshot(dir.path())[name], state) << name;
    }
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LinkedOutputs,
    ::testing::Values(
        LinkCase{"ln -s real.html link.html", "link.html", "real.html", 0640},
        LinkCase{"ln -s \"$PWD/real.html\" link.html", "link.html", "real.html", 0640},
        LinkCase{"ln -s sub/real.html link.html", "link.html", "sub/real.html", 0640},
        // A relative target counts from the link's directory, not the current one.
        LinkCase{"ln -s real.html sub/link.html", "sub/link.html", "sub/real.html", 0640},
        LinkCase{"ln -s ../real.html sub/link.html", "sub/link.html", "real.html", 0640},
        LinkCase{"ln -s real.html l1 && ln -s ../l1 sub/l2", "sub/l2", "real.html", 0640},
        LinkCase{"ln -s new.html link.html", "link.html", "new.html", 0644},  // dangling
        LinkCase{"chmod 600 a.kv && ln -s a.kv link.kv", "link.kv", "a.kv", 0600}));

TEST(Outputs, ThatCannotBeOpenedAreReportedAndLeaveNoTrace) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    fs::create_directory(dir.path() / "folder");
    ASSERT_EQ(run_shell("ln -s folder dirlink && ln -s l1 l2 && ln -s l2 l1", dir.path()).status,
              0);
    const std::map<std::string, std::string> before = snapshot(dir.path());
    for (const std::string output :
         {"folder", "folder/", "dirlink", "l1", "a.kv/x.html", "missing/x.html", "new.html/"}) {
        const RunResult result = run_shell("$KV2HTML a.kv " + output, dir.path());
        EXPECT_EQ(result.status, 1) << output;
        EXPECT_EQ(result.err, "Unable to open '" + output + "'\n") << output;
        EXPECT_EQ(result.out, "") << output;
        EXPECT_EQ(snapshot(dir.path()), before) << output;
    }
}

}  // namespace
}  // namespace kv2html::testing
