// Faults met for real: full and closed outputs, size and memory limits, special files,
// permissions and symbolic links, all through the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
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

// An old output longer than the small page, so that a page written into it without cutting
// it first shows the old end.
const std::string long_old_page = std::string(1000, 'o') + "\n";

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

// Whether the program runs under an emulator (a cross build's tests under qemu-user).
bool emulated() { return std::string(KV2HTML_BINARY).ends_with("-emulated"); }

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
        ASSERT_EQ(result.status, c.status) << c.command << ": " << result.err;
        ASSERT_EQ(result.err, c.err) << c.command;
        ASSERT_EQ(result.out, "") << c.command;
    }
    ASSERT_EQ(dir.read("out.html"), small_page("small.kv"));
}

// /bin/sh counts ulimit -f in 512-byte blocks (an interactive bash in 1024-byte ones); the
// pages below exceed the limit either way, once within the page buffer and once beyond it.
// Nothing sets SIGXFSZ aside: the limit must fail a write, not kill the run.
TEST(FileSizeLimit, FailedReplacementLeavesEveryFileAsItWas) {
    const std::string limit = "ulimit -f 8; exec ";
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
        ASSERT_EQ(result.status, 1) << args << ": " << result.err;
        ASSERT_EQ(result.err, "Unable to write '" + output + "'\n") << args;
        ASSERT_EQ(snapshot(dir.path()), before) << args;
    }
    const RunResult to_stdout = run_shell(limit + "$KV2HTML large.kv > page.html", dir.path());
    ASSERT_EQ(to_stdout.status, 1) << to_stdout.err;
    ASSERT_EQ(to_stdout.err, "Unable to write to standard output\n");
    fs::remove(dir.path() / "page.html");
    // The same limit lets a small page through.
    const RunResult result = run_shell(limit + "$KV2HTML tiny.kv old.html", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(dir.read("old.html"), small_page("tiny.kv"));
    ASSERT_EQ(mode_of(dir.path() / "old.html"), 0640u);
}

TEST(Sources, FifosAndDevicesAreReadToTheirEnd) {
    const ScratchDir dir;
    // Around the size of the first read buffer, and several times beyond it.
    for (const std::size_t size : {0u, 65535u, 65536u, 200000u}) {
        const std::string source = source_of_size(size).substr(0, size);
        dir.write("plain.kv", source);
        const RunResult plain = run_shell("$KV2HTML plain.kv", dir.path());
        const RunResult fifo = run_shell(
            "rm -f f.kv && mkfifo f.kv && { timeout 10 cat plain.kv > f.kv & } && $KV2HTML f.kv",
            dir.path());
        ASSERT_EQ(fifo.status, 0) << size << ": " << fifo.err;
        ASSERT_EQ(fifo.err, "") << size;
        ASSERT_EQ(body_of(fifo.out), body_of(plain.out)) << size;
    }
    const RunResult null = run_shell("$KV2HTML /dev/null", dir.path());
    ASSERT_EQ(null.status, 0) << null.err;
    ASSERT_EQ(null.out, page("/dev/null", ""));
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
        ASSERT_EQ(result.status, c.status) << c.command << ": " << result.err;
        ASSERT_EQ(result.err, c.err) << c.command;
        ASSERT_EQ(result.out, "") << c.command;
        ASSERT_EQ(snapshot(dir.path()), before) << c.command;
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
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(body_of(dir.read("self.kv")) == expected) << "the page differs";
}

// Where no temporary file can be made beside the source, a page written over it in place
// could be cut short and lose it: the run is refused, whatever name the source goes by.
TEST(Sources, AreNeverWrittenOverInPlace) {
    const ScratchDir dir;
    if (const std::string why = prepare_unprivileged(dir); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory(dir.path() / "ro");
    fs::permissions(dir.write("ro/self.kv", source_of_size(64 * 1024)), fs::perms(0666));
    fs::create_hard_link(dir.path() / "ro/self.kv", dir.path() / "ro/other.kv");
    fs::create_symlink("self.kv", dir.path() / "ro/link.kv");
    fs::permissions(dir.path() / "ro", fs::perms(0555));
    const std::map<std::string, std::string> before = snapshot(dir.path());
    for (const std::string output : {"ro/self.kv", "ro/other.kv", "ro/link.kv"}) {
        // Under a file-size limit the write would fail half-way.
        const RunResult result =
            run_shell(unprivileged("ulimit -f 64; $KV2HTML ro/self.kv " + output), dir.path());
        ASSERT_EQ(result.status, 1) << output << ": " << result.err;
        ASSERT_EQ(result.err, "Unable to open '" + output + "'\n") << output;
        ASSERT_EQ(snapshot(dir.path()), before) << output;
    }
}

// A disk is no stream: as a source it is read where it stands, and the page must not be
// written over it, by whichever node, link or descriptor it is named.
TEST(Sources, ThatAreBlockDevicesAreNeverWrittenOver) {
    const ScratchDir dir;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a loop device";
    const std::string source = source_of_size(64 * 1024).substr(0, 64 * 1024);
    dir.write("disk.img", source);
    const RunResult attached = run_shell("losetup -f --show disk.img", dir.path());
    if (attached.status != 0) GTEST_SKIP() << "cannot make a loop device: " << attached.err;
    const std::string disk = attached.out.substr(0, attached.out.find('\n'));
    const std::string make_node = "mknod node b $(stat -c '0x%t 0x%T' " + disk + ") && ";
    const FaultCase cases[] = {
        {"$KV2HTML " + disk + " " + disk, 1, "Unable to open '" + disk + "'\n"},
        {"ln -sf " + disk + " link && $KV2HTML " + disk + " link", 1, "Unable to open 'link'\n"},
        {"rm -f node && " + make_node + "$KV2HTML " + disk + " node", 1, "Unable to open 'node'\n"},
        {"$KV2HTML " + disk + " 1<>" + disk, 1, "Unable to open '/dev/stdout'\n"},
        {"$KV2HTML " + disk + " /dev/fd/3 3<>" + disk, 1, "Unable to open '/dev/fd/3'\n"},
    };
    for (const FaultCase& c : cases) {
        const RunResult result = run_shell(c.command, dir.path());
        ASSERT_EQ(result.status, c.status) << c.command << ": " << result.err;
        ASSERT_EQ(result.err, c.err) << c.command;
    }
    ASSERT_EQ(run_shell("losetup -d " + disk, dir.path()).status, 0);
    ASSERT_TRUE(dir.read("disk.img") == source) << "the disk was written";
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
    fs::permissions(dir.write("ro/writable.html", long_old_page), fs::perms(0666));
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
        ASSERT_EQ(result.status, c.status) << c.command << ": " << result.err;
        ASSERT_EQ(result.err, c.err) << c.command;
        ASSERT_EQ(result.out, "") << c.command;
        ASSERT_EQ(snapshot(dir.path()), before) << c.command;
    }

    // No temporary file can be made beside it, so the writable file is written in place.
    const RunResult result = run_shell(unprivileged("$KV2HTML a.kv ro/writable.html"), dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.err, "");
    ASSERT_EQ(dir.read("ro/writable.html"), small_page("a.kv"));
    ASSERT_EQ(mode_of(dir.path() / "ro/writable.html"), 0666u);
}

TEST(Outputs, KeepTheOwnerAndModeOfTheFileTheyReplaceOrFollowTheUmask) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    for (const unsigned mode : {0600u, 0640u, 0755u, 0604u}) {
        fs::permissions(dir.write("old.html", "old page"), fs::perms(mode));
        const RunResult result = run_shell("$KV2HTML a.kv old.html", dir.path());
        ASSERT_EQ(result.status, 0) << mode << ": " << result.err;
        ASSERT_EQ(dir.read("old.html"), small_page("a.kv")) << mode;
        ASSERT_EQ(mode_of(dir.path() / "old.html"), mode) << std::oct << mode;
    }
    // Run as root, the page stays with the owner of the file it replaces.
    if (::geteuid() == 0 && ::chown((dir.path() / "old.html").c_str(), nobody, nobody) == 0) {
        ASSERT_EQ(run_shell("$KV2HTML a.kv old.html", dir.path()).status, 0);
        struct stat info {};
        ASSERT_EQ(::stat((dir.path() / "old.html").c_str(), &info), 0);
        ASSERT_EQ(info.st_uid, nobody);
        ASSERT_EQ(info.st_gid, nobody);
    }
    const struct {
        std::string umask;
        unsigned mode;
    } created[] = {{"000", 0666u}, {"022", 0644u}, {"027", 0640u}, {"077", 0600u}, {"137", 0640u}};
    for (const auto& c : created) {
        fs::remove(dir.path() / "new.html");
        const RunResult result =
            run_shell("umask " + c.umask + "; $KV2HTML a.kv new.html", dir.path());
        ASSERT_EQ(result.status, 0) << c.umask << ": " << result.err;
        ASSERT_EQ(dir.read("new.html"), small_page("a.kv")) << c.umask;
        ASSERT_EQ(mode_of(dir.path() / "new.html"), c.mode) << c.umask;
    }
    ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

TEST(Outputs, SpecialFilesAreWrittenInPlace) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    const RunResult fifo = run_shell(
        "mkfifo pipe && { timeout 10 cat pipe > got & } && $KV2HTML a.kv pipe && wait", dir.path());
    ASSERT_EQ(fifo.status, 0) << fifo.err;
    ASSERT_EQ(fifo.err, "");
    ASSERT_EQ(dir.read("got"), small_page("a.kv"));
    ASSERT_TRUE(fs::is_fifo(dir.path() / "pipe"));
    const RunResult null = run_shell("$KV2HTML a.kv /dev/null", dir.path());
    ASSERT_EQ(null.status, 0) << null.err;
    ASSERT_EQ(null.err, "");
    ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});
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
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.err, "");
    ASSERT_EQ(read_file(dir.path() / GetParam().target), small_page("a.kv"));
    ASSERT_EQ(mode_of(dir.path() / GetParam().target), GetParam().mode);
    for (const auto& [name, state] : links) {
        ASSERT_EQ(snapshot(dir.path())[name], state) << name;
    }
    ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});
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
    // One link more than the system follows, ending in a file that does not exist yet.
    ASSERT_EQ(run_shell("i=0; while [ $i -lt 41 ]; do ln -s c$((i + 1)) c$i; i=$((i + 1)); done",
                        dir.path())
                  .status,
              0);
    const std::map<std::string, std::string> before = snapshot(dir.path());
    for (const std::string output : {"folder", "folder/", "dirlink", "l1", "c0", "a.kv/x.html",
                                     "missing/x.html", "new.html/", "", "/dev/fd/7",
                                     // The system spells each descriptor one way.
                                     "/dev/fd/01", "/proc/self/fd/01"}) {
        const RunResult result = run_shell("$KV2HTML a.kv " + shell_quote(output), dir.path());
        ASSERT_EQ(result.status, 1) << output << ": " << result.err;
        ASSERT_EQ(result.err, "Unable to open '" + output + "'\n") << output;
        ASSERT_EQ(result.out, "") << output;
        ASSERT_EQ(snapshot(dir.path()), before) << output;
    }
}

// A file another program holds a lease on is opened as a plain open opens it: once the
// holder, told to let go (here it dies of the signal), has done so, and not refused at once.
TEST(Outputs, UnderALeaseAreWrittenOnceTheLeaseIsBroken) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    dir.write("old.html", long_old_page);
    const std::string hold =
        "python3 -c 'import fcntl, os, time\n"
        "fd = os.open(\"old.html\", os.O_RDONLY)\n"
        "fcntl.fcntl(fd, 1024, 0)  # F_SETLEASE, F_RDLCK\n"
        "print(\"held\", flush=True)\n"
        "time.sleep(20)' > held & "
        "i=0; until [ -s held ] || [ $i -ge 1000 ]; do sleep 0.01; i=$((i + 1)); done; ";
    const RunResult result =
        run_shell(hold + "[ -s held ] || exit 99; $KV2HTML a.kv old.html", dir.path());
    if (result.status == 99) GTEST_SKIP() << "python3 cannot take a lease here: " << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(dir.read("old.html"), small_page("a.kv"));
}

// A holder that lets go when told and at once takes a lease again: the open waits for it to
// let go, as a plain open waits, and then holds the file, so that no new lease is granted
// before the page is in. Tried again on a clock instead, the open would find a new lease
// each time.
TEST(Outputs, UnderALeaseTakenAgainAndAgainAreWrittenAsAPlainOpenWould) {
#ifdef KV2HTML_POSIX_ONLY
    GTEST_SKIP() << "built with POSIX calls only, which have no leases to wait for and try "
                    "the open again";
#endif
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    dir.write("old.html", long_old_page);
    const std::string hold =
        "python3 -c 'import fcntl, os, signal, time\n"
        "def take():\n"
        "    while True:\n"
        "        fd = os.open(\"old.html\", os.O_RDONLY)\n"
        "        try:\n"
        "            fcntl.fcntl(fd, 1024, fcntl.F_RDLCK)  # F_SETLEASE\n"
        "            return fd\n"
        "        except OSError:\n"
        "            os.close(fd)\n"
        "            time.sleep(0.0005)\n"
        "held = [take()]\n"
        "def again(*_):\n"
        "    fcntl.fcntl(held[0], 1024, fcntl.F_UNLCK)\n"
        "    os.close(held[0])\n"
        "    held[0] = take()\n"
        "signal.signal(signal.SIGIO, again)\n"
        "print(\"held\", flush=True)\n"
        "time.sleep(30)' > held & "
        "i=0; until [ -s held ] || [ $i -ge 1000 ]; do sleep 0.01; i=$((i + 1)); done; ";
    const RunResult result = run_shell(hold +
                                           "[ -s held ] || exit 99; timeout 10 $KV2HTML a.kv "
                                           "old.html; status=$?; kill $!; exit $status",
                                       dir.path());
    if (result.status == 99) GTEST_SKIP() << "python3 cannot take a lease here: " << result.err;
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(dir.read("old.html"), small_page("a.kv"));
}

// A standard output handed down non-blocking, whose reader is slow, takes the whole page:
// the run waits for room in the pipe, as a plain write does, rather than failing on the
// first "try again".
TEST(Outputs, NonBlockingStandardOutputGetsTheWholePage) {
    const ScratchDir dir;
    dir.write("big.kv", source_of_size(1 << 20));
    ASSERT_EQ(run_shell("$KV2HTML big.kv want.html", dir.path()).status, 0);
    const RunResult result = run_shell(
        "python3 -c 'import fcntl, os, subprocess, sys, time\n"
        "r, w = os.pipe()\n"
        "fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)\n"
        "run = subprocess.Popen([os.environ[\"KV2HTML\"], \"big.kv\"], stdout=w)\n"
        "os.close(w)\n"
        "time.sleep(0.3)\n"
        "with open(\"got.html\", \"wb\") as got:\n"
        "    while block := os.read(r, 65536): got.write(block)\n"
        "sys.exit(run.wait())'",
        dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(dir.read("got.html"), dir.read("want.html"));
}

// The unnamed file the page is written to has no name to leave behind, whatever ends the run.
// Where the build has no unnamed files, a named temporary file is removed by every signal
// that can be caught, which SIGKILL cannot.
#ifdef KV2HTML_POSIX_ONLY
constexpr bool killed_runs_leave_nothing = false;
#else
constexpr bool killed_runs_leave_nothing = true;
#endif

// A run stopped by a signal while it writes a named output leaves the old output as it was
// and no file behind, and dies of that signal. The source is 8 MiB of tabs made 74 spaces
// each, so that the page takes a while; the signal is sent as soon as the run holds the
// page's file open (looked for at most 3,000 times; a file without a name shows as "#", a
// number and "(deleted)"). Background jobs of a shell start with SIGINT and SIGQUIT ignored:
// env gives them back.
TEST(Interrupts, LeaveNoFileBehindAndEndTheRunBySignal) {
    const ScratchDir dir;
    dir.write("tabs.kv", "x" + std::string(8 << 20, '\t') + "y");
    dir.write("old.html", "old page");
    const std::map<std::string, std::string> before = snapshot(dir.path());
    const struct {
        std::string name;
        int number;
    } signals[] = {{"INT", SIGINT},   {"TERM", SIGTERM}, {"HUP", SIGHUP},   {"KILL", SIGKILL},
                   {"USR1", SIGUSR1}, {"ALRM", SIGALRM}, {"XCPU", SIGXCPU}, {"QUIT", SIGQUIT}};
    for (const auto& signal : signals) {
        if (signal.number == SIGKILL && !killed_runs_leave_nothing) continue;
        const RunResult result = run_shell(
            "ulimit -c 0; env --default-signal=INT,QUIT $KV2HTML -z tabs.kv old.html & "
            "i=0; until ls -l /proc/$!/fd 2>/dev/null |"
            " grep -q -e '/#[0-9]* (deleted)$' -e '/\\.kv2html-' || [ $i -ge 3000 ];"
            " do i=$((i + 1)); done; "
            "kill -" +
                signal.name + " $!; wait $!; echo $?",
            dir.path());
        ASSERT_EQ(result.out, std::to_string(128 + signal.number) + "\n")
            << signal.name << ": " << result.err;
        ASSERT_EQ(snapshot(dir.path()), before) << signal.name;
    }
}

// A run either puts its page in place and exits with 0, or is stopped and leaves the old
// output: never both. Runs are stopped at moments spread over their length.
TEST(Interrupts, StopARunWhollyOrNotAtAll) {
    const ScratchDir dir;
    dir.write("a.kv", source_of_size(256 * 1024));
    ASSERT_EQ(run_shell("$KV2HTML a.kv page.html", dir.path()).status, 0);
    const RunResult result = run_shell(
        "for delay in 0 0.001 0.002 0.003 0.004 0.005 0.006 0.008 0.01 0.015 0.02 0.03; do "
        "  for i in 1 2 3 4 5 6 7 8; do "
        "    echo old > out.html; $KV2HTML a.kv out.html & sleep $delay; kill -TERM $! 2>/dev/null;"
        "    wait $!; status=$?;"
        "    if cmp -s out.html page.html; then echo \"$status page\";"
        "    elif [ \"$(cat out.html)\" = old ]; then echo \"$status old\";"
        "    else echo \"$status neither\"; fi;"
        "  done; "
        "done",
        dir.path());
    std::map<std::string, int> outcomes;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) ++outcomes[line];
    for (const auto& [outcome, count] : outcomes) {
        ASSERT_TRUE(outcome == "0 page" || outcome == "143 old") << outcome << " " << count;
    }
    ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// A name for a descriptor is written through that descriptor, from where it stands: what it
// already holds, and what others write around the page, stays.
TEST(Outputs, NamingADescriptorWriteThroughIt) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    const std::string page_bytes = small_page("a.kv");
    const struct {
        std::string command;
        std::string file;      // where the page lands
        std::string expected;  // what that file then holds
    } cases[] = {
        {"echo old > log.html; $KV2HTML a.kv /dev/stdout >> log.html", "log.html",
         "old\n" + page_bytes},
        {"{ echo A; $KV2HTML a.kv /dev/stdout; echo B; } > all.html", "all.html",
         "A\n" + page_bytes + "B\n"},
        {"{ echo A >&2; $KV2HTML a.kv /dev/stderr; } 2> err.html", "err.html", "A\n" + page_bytes},
        {"echo old > fd.html; exec 3>> fd.html; $KV2HTML a.kv /dev/fd/3", "fd.html",
         "old\n" + page_bytes},
        {"echo old > proc.html; exec 4>> proc.html; $KV2HTML a.kv /proc/self/fd/4", "proc.html",
         "old\n" + page_bytes},
        {"ln -sf /dev/stdout out.html; $KV2HTML a.kv out.html > linked.html", "linked.html",
         page_bytes},
        // Every way of spelling a name of the process's own descriptor, links included.
        {"echo old > t.html; sh -c 'exec $KV2HTML a.kv /proc/thread-self/fd/1' >> t.html", "t.html",
         "old\n" + page_bytes},
        {"echo old > p.html; sh -c 'exec $KV2HTML a.kv /proc/$$/fd/1' >> p.html", "p.html",
         "old\n" + page_bytes},
        {"echo old > d.html; $KV2HTML a.kv /dev/fd/./1 >> d.html", "d.html", "old\n" + page_bytes},
        {"echo old > s.html; $KV2HTML a.kv /proc/self/fd//1 >> s.html", "s.html",
         "old\n" + page_bytes},
        {"echo old > u.html; $KV2HTML a.kv /dev/fd/../fd/1 >> u.html", "u.html",
         "old\n" + page_bytes},
        {"echo old > l.html; ln -s /proc/thread-self/fd/1 tl; $KV2HTML a.kv tl >> l.html", "l.html",
         "old\n" + page_bytes},
    };
    for (const auto& c : cases) {
        const RunResult result = run_shell(c.command, dir.path());
        ASSERT_EQ(result.status, 0) << c.command << ": " << result.err;
        ASSERT_EQ(result.err, "") << c.command;
        ASSERT_EQ(dir.read(c.file), c.expected) << c.command;
    }
    ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});

    // Standard output is a file deleted meanwhile: nothing new is made in its stead, such as
    // a file named after the descriptor's link text.
    fs::create_directory(dir.path() / "gone");
    for (const std::string name : {"/dev/stdout", "/proc/thread-self/fd/1"}) {
        const RunResult deleted = run_shell(
            "{ rm gone/out.html; exec $KV2HTML a.kv " + name + "; } > gone/out.html", dir.path());
        ASSERT_EQ(deleted.status, 0) << name << ": " << deleted.err;
        ASSERT_TRUE(fs::is_empty(dir.path() / "gone")) << name;
    }

    // A descriptor that is not open for writing cannot take the page, nor can another
    // process's (the shell's).
    for (const std::string command :
         {"$KV2HTML a.kv /dev/stdout >&-", "$KV2HTML a.kv /dev/fd/5 5< a.kv",
          "$KV2HTML a.kv /proc/$$/fd/1 > other.html", "$KV2HTML a.kv /dev/fd/x"}) {
        const RunResult result = run_shell(command, dir.path());
        ASSERT_EQ(result.status, 1) << command << ": " << result.err;
        ASSERT_NE(result.err.find("Unable to open '/"), std::string::npos) << command;
    }
    ASSERT_EQ(dir.read("other.html"), "");
}

// Runs command as root in a mount namespace of its own, where it may mount file systems
// that vanish with it. Returns why that cannot be done, or nothing if it can.
std::string private_mounts_unavailable(const ScratchDir& dir) {
    if (::geteuid() != 0) return "needs root to mount file systems";
    if (run_shell("unshare -m sh -c 'mount -t tmpfs tmpfs .'", dir.path()).status != 0) {
        return "cannot mount a file system in a namespace of its own (unshare -m)";
    }
    return "";
}

std::string with_private_mounts(const std::string& command) {
    return "unshare -m sh -c " + shell_quote(command);
}

// Runs command in the folder fs, on a new file system of kind (ext4, xfs, btrfs) in an image
// of size, mounted in a mount namespace of its own; the image goes with the namespace.
std::string on_new_file_system(const std::string& kind, const std::string& size,
                               const std::string& command) {
    return with_private_mounts("rm -rf fs fs.img && truncate -s " + size + " fs.img && mkfs." +
                               kind +
                               " -q fs.img >/dev/null && mkdir fs && mount -o loop fs.img "
                               "fs && cd fs && " +
                               command) +
           "; status=$?; rm -rf fs fs.img; exit $status";
}

// Why a file system of kind cannot be made and mounted here, or nothing if it can.
std::string file_system_unavailable(const ScratchDir& dir, const std::string& kind) {
    if (const std::string why = private_mounts_unavailable(dir); !why.empty()) return why;
    if (run_shell(on_new_file_system(kind, "300M", "true"), dir.path()).status != 0) {
        return "cannot make and mount a file system of " + kind + " here (mkfs." + kind +
               " missing, or no loop device)";
    }
    return "";
}

// A file system with no room left: no temporary file can be made, or none can be written.
// The run fails without touching the old output.
TEST(Outputs, OnAFullFileSystemFailAndLeaveTheOldOne) {
    const ScratchDir dir;
    if (const std::string why = private_mounts_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", source_of_size(64 * 1024));
    fs::create_directory(dir.path() / "full");
    const std::string check = "; echo $?; ls -A full; cat full/old.html";
    const struct {
        std::string fill;  // mounts full/ and leaves no room in it
        std::string what;
    } cases[] = {
        {"mount -t tmpfs -o nr_inodes=2 tmpfs full && echo old > full/old.html", "no inodes"},
        {"mount -t tmpfs -o size=64k tmpfs full && echo old > full/old.html && "
         "(head -c 1M /dev/zero > full/filler 2>/dev/null; true)",
         "no space"},
    };
    for (const auto& c : cases) {
        const RunResult result = run_shell(
            with_private_mounts(c.fill + " && $KV2HTML a.kv full/old.html" + check), dir.path());
        ASSERT_EQ(result.err, "Unable to write 'full/old.html'\n") << c.what;
        ASSERT_TRUE(result.out.starts_with("1\n")) << c.what << ": " << result.out;
        ASSERT_EQ(result.out.find(".kv2html-"), std::string::npos) << c.what << ": " << result.out;
        ASSERT_TRUE(result.out.ends_with("\nold\n")) << c.what << ": " << result.out;
    }
}

// A page written into an existing file needs room for itself once, not twice: on a file
// system too small to hold the page beside the old file, the page goes in all the same, as
// it would with a plain write. Where there is no room for it at all, the old file stays
// whole. The page (4.4 MB) is written into a file of 512 KiB, another user's in a sticky
// folder or one mounted on itself, on file systems of 7 and 3 MiB. The sticky folder is the
// file's owner's, so that the kernel lets others open the file at every level of
// fs.protected_regular, and only the rename is refused.
TEST(Outputs, WrittenIntoNeedRoomForThePageOnlyOnce) {
    const ScratchDir dir;
    if (const std::string why = private_mounts_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = prepare_unprivileged(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("big.kv", source_of_size(1 << 20));
    ASSERT_EQ(run_shell("$KV2HTML big.kv page.html", dir.path()).status, 0);
    const std::string setup =
        "mount -t tmpfs -o size=$SIZE tmpfs small && mkdir -m 1777 small/s && chown daemon small/s "
        "&& "
        "head -c 512K /dev/urandom > old.copy && cp old.copy small/s/old.html && "
        "chown daemon small/s/old.html && chmod 666 small/s/old.html && ";
    const std::string check =
        "; echo $?; if cmp -s small/s/old.html page.html; then echo page; "
        "elif cmp -s small/s/old.html old.copy; then echo old; else echo neither; fi; "
        "ls -A small/s";
    const std::string theirs = unprivileged("$KV2HTML big.kv small/s/old.html");
    const std::string mounted =
        "mount --bind small/s/old.html small/s/old.html && $KV2HTML big.kv small/s/old.html";
    const struct {
        std::string size;
        std::string run;
        std::string out;  // status, which file small/s/old.html is, and what small/s holds
        std::string err;
    } cases[] = {
        {"7m", theirs, "0\npage\nold.html\n", ""},
        {"7m", mounted, "0\npage\nold.html\n", ""},
        {"3m", theirs, "1\nold\nold.html\n", "Unable to write 'small/s/old.html'\n"},
        {"3m", mounted, "1\nold\nold.html\n", "Unable to write 'small/s/old.html'\n"},
    };
    fs::create_directory(dir.path() / "small");
    for (const auto& c : cases) {
#ifdef KV2HTML_POSIX_ONLY
        // POSIX has no call that reserves room without changing the file's length.
        if (c.size == "3m" && c.run == theirs) continue;
#endif
        const RunResult result = run_shell(
            "SIZE=" + c.size + " " + with_private_mounts(setup + c.run + check), dir.path());
        ASSERT_EQ(result.out, c.out) << c.size << " " << c.run;
        ASSERT_EQ(result.err, c.err) << c.size << " " << c.run;
    }
}

// A page written into a file (here one with a second name) never starts without room for all
// of it, on every file system, and needs no more room than a plain write there: on ext4 and
// XFS, which write over a file's blocks in place, only room past the old file's end; on
// btrfs, which writes every block anew, room for the whole page beside the old file. The page
// is 46 MB; the old file 60 or 8 MB.
TEST(Outputs, WrittenIntoNeverStartWithoutRoomOnEachFileSystem) {
#ifdef KV2HTML_POSIX_ONLY
    GTEST_SKIP() << "built with POSIX calls only, which reserve no room";
#endif
    const ScratchDir dir;
    for (const std::string kind : {"ext4", "xfs", "btrfs"}) {
        if (const std::string why = file_system_unavailable(dir, kind); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    dir.write("big.kv", source_of_size(10 << 20));
    ASSERT_EQ(run_shell("$KV2HTML \"$PWD/big.kv\" page.html", dir.path()).status, 0);
    const std::string written = "0\npage\nfiller\nold.html\nother.html\n";
    const std::string refused = "1\nold\nfiller\nold.html\nother.html\n";
    const struct {
        std::string kind;  // the file system, as mkfs.KIND takes it, without root's reserve
        int old_size;      // MiB
        int free;          // MiB left free beside the old file
        std::string out;   // status, what old.html holds, what the folder holds
    } cases[] = {
        {"ext4 -m 0", 60, 20, written}, {"ext4 -m 0", 8, 20, refused},
        {"ext4 -m 0", 8, 70, written},  {"xfs", 60, 20, written},
        {"xfs", 8, 20, refused},        {"xfs", 8, 70, written},
        {"btrfs", 60, 20, refused},     {"btrfs", 8, 20, refused},
        {"btrfs", 8, 70, written},
    };
    for (const auto& c : cases) {
        const std::string what = c.kind + ", " + std::to_string(c.old_size) + " MiB old, " +
                                 std::to_string(c.free) + " MiB free";
        const std::string run =
            "head -c " + std::to_string(c.old_size) +
            "M /dev/urandom > old.html && ln old.html other.html && cp old.html ../old.copy && "
            "sync && fallocate -l $(($(df -B1M --output=avail . | tail -n 1) - " +
            std::to_string(c.free) +
            "))M filler && sync && $KV2HTML \"$TOP/big.kv\" old.html; echo $?; "
            "if cmp -s old.html ../page.html; then echo page; "
            "elif cmp -s old.html ../old.copy; then echo old; else echo neither; fi; "
            "ls -A | grep -v lost+found";
        const RunResult result =
            run_shell("TOP=$PWD " + on_new_file_system(c.kind, "300M", run), dir.path());
        ASSERT_EQ(result.out, c.out) << what << ": " << result.err;
        ASSERT_EQ(result.err, c.out == written ? "" : "Unable to write 'old.html'\n") << what;
    }
}

// Where the page cannot replace a file it may write, it is written into it instead: a file
// mounted over itself cannot be renamed over, nor can another user's file in a directory
// with the sticky bit.
TEST(Outputs, ThatCannotBeReplacedAreWrittenInPlace) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    const std::string page_bytes = small_page("a.kv");
    if (private_mounts_unavailable(dir).empty()) {
        dir.write("mounted.html", long_old_page);
        const RunResult result =
            run_shell(with_private_mounts("mount --bind mounted.html mounted.html && "
                                          "$KV2HTML a.kv mounted.html"),
                      dir.path());
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(dir.read("mounted.html"), page_bytes);
        // Its own source is not written over, though the page was made.
        const RunResult self = run_shell(
            with_private_mounts("mount --bind a.kv a.kv && $KV2HTML a.kv a.kv"), dir.path());
        ASSERT_EQ(self.status, 1) << self.err;
        ASSERT_EQ(self.err, "Unable to write 'a.kv'\n");
        ASSERT_EQ(dir.read("a.kv"), small_source);
        ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});
        // A writable file mounted into a folder on a read-only file system.
        dir.write("w.html", long_old_page);
        fs::create_directory(dir.path() / "ro");
        const RunResult read_only = run_shell(
            with_private_mounts("mount -t tmpfs tmpfs ro && : > ro/w.html && "
                                "mount -o remount,ro ro && mount --bind w.html ro/w.html && "
                                "$KV2HTML a.kv ro/w.html"),
            dir.path());
        ASSERT_EQ(read_only.status, 0) << read_only.err;
        ASSERT_EQ(dir.read("w.html"), page_bytes);
    }
    // Only root can leave a file of another user's for the run to meet.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
    if (const std::string why = prepare_unprivileged(dir); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory(dir.path() / "shared");
    fs::permissions(dir.path() / "shared", fs::perms(01777));
    // The page is held aside until it is whole, which a write-only mode does not stop.
    for (const unsigned mode : {0666u, 0222u}) {
        fs::permissions(dir.write("shared/theirs.html", long_old_page), fs::perms(mode));
        const RunResult result =
            run_shell(unprivileged("$KV2HTML a.kv shared/theirs.html"), dir.path());
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(dir.read("shared/theirs.html"), page_bytes) << std::oct << mode;
        ASSERT_EQ(mode_of(dir.path() / "shared/theirs.html"), mode) << std::oct << mode;
        ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    }
}

// Files under /proc report a length of 0 but hold text all the same.
TEST(Sources, ThatReportNoLengthAreReadToTheirEnd) {
    const ScratchDir dir;
    const RunResult copy =
        run_shell("cat /proc/self/mountinfo > m.kv && $KV2HTML m.kv", dir.path());
    const RunResult proc = run_shell("$KV2HTML /proc/self/mountinfo", dir.path());
    ASSERT_EQ(proc.status, 0) << proc.err;
    ASSERT_GT(body_of(proc.out).size(), 100u);
    ASSERT_EQ(body_of(proc.out), body_of(copy.out));
}

// With a standard descriptor closed at start, no file of the run takes its number: neither
// the old output nor the source can receive a message meant for standard error.
TEST(StandardDescriptors, ClosedAtStartReceiveNoFileOfTheRun) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    dir.write("large.kv", source_of_size(64 * 1024));
    dir.write("out.html", "OLD OUTPUT THAT MUST STAY\n");
    // Through a link into another folder, the first folder's descriptor is closed before the
    // old output is opened, which takes the lowest free number.
    fs::create_directory(dir.path() / "sub");
    dir.write("sub/out.html", "OLD OUTPUT THAT MUST STAY\n");
    fs::create_symlink("sub/out.html", dir.path() / "linked.html");
    const std::map<std::string, std::string> before = snapshot(dir.path());
    for (const std::string command :
         {"(ulimit -f 1; exec $KV2HTML large.kv out.html 2>&-)",
          "(ulimit -f 1; exec $KV2HTML large.kv linked.html 2>&-)",
          "(ulimit -f 1; exec $KV2HTML large.kv linked.html 2>&- <&-)", "$KV2HTML missing.kv 2>&-",
          "$KV2HTML a.kv a.kv/x 2>&-", "$KV2HTML a.kv 2>&- >&-", "$KV2HTML a.kv /dev/stdout >&-",
          "$KV2HTML a.kv /dev/fd/0 <&-", "$KV2HTML /dev/stdin out.html <&-",
          "$KV2HTML /dev/fd/./0 out.html <&-", "$KV2HTML /proc/self/fd//0 out.html <&-"}) {
        const RunResult result = run_shell(command, dir.path());
        ASSERT_EQ(result.status, 1) << command << ": " << result.err;
        ASSERT_EQ(snapshot(dir.path()), before) << command;
    }
    const RunResult closed_stdout = run_shell("$KV2HTML a.kv >&-", dir.path());
    ASSERT_EQ(closed_stdout.status, 1) << closed_stdout.err;
    ASSERT_EQ(closed_stdout.err, "Unable to write to standard output\n");
    const RunResult all_closed = run_shell("$KV2HTML a.kv new.html <&- >&- 2>&-", dir.path());
    ASSERT_EQ(all_closed.status, 0) << all_closed.err;
    ASSERT_EQ(dir.read("new.html"), small_page("a.kv"));
    // The source and the output are one file, mounted on another name.
    if (private_mounts_unavailable(dir).empty()) {
        dir.write("o.html", "");
        const RunResult mounted =
            run_shell(with_private_mounts("mount --bind a.kv o.html && $KV2HTML a.kv o.html 2>&-"),
                      dir.path());
        ASSERT_EQ(mounted.status, 1) << mounted.err;
        ASSERT_EQ(dir.read("a.kv"), small_source);
    }
}

// Standard output that is the source, opened to write from its start, would write the page
// over it: refused as naming it would be. Appended to, the source stays whole.
TEST(StandardDescriptors, StandardOutputThatIsTheSourceIsRefused) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    const FaultCase cases[] = {
        {"$KV2HTML a.kv 1<>a.kv", 1, "Unable to open '/dev/stdout'\n"},
        {"$KV2HTML a.kv /dev/stdout 1<>a.kv", 1, "Unable to open '/dev/stdout'\n"},
        {"$KV2HTML a.kv /dev/fd/1 1<>a.kv", 1, "Unable to open '/dev/fd/1'\n"},
        {"$KV2HTML a.kv /proc/thread-self/fd/1 1<>a.kv", 1,
         "Unable to open '/proc/thread-self/fd/1'\n"},
        {"$KV2HTML a.kv /dev/fd/./1 1<>a.kv", 1, "Unable to open '/dev/fd/./1'\n"},
    };
    for (const FaultCase& c : cases) {
        const RunResult result = run_shell(c.command, dir.path());
        ASSERT_EQ(result.status, c.status) << c.command << ": " << result.err;
        ASSERT_EQ(result.err, c.err) << c.command;
        ASSERT_EQ(dir.read("a.kv"), small_source) << c.command;
    }
    const RunResult appended = run_shell("$KV2HTML a.kv >> a.kv", dir.path());
    ASSERT_EQ(appended.status, 0) << appended.err;
    ASSERT_EQ(dir.read("a.kv"), small_source + small_page("a.kv"));
}

// A hostile user keeps exchanging the output with a link to the source while runs proceed,
// each failing half-way under a file-size limit. Whichever file a run ends up opening, the
// source and the old output keep every byte.
TEST(Races, SwappingTheOutputForALinkToTheSourceNeverWritesTheSource) {
    const ScratchDir dir;
    const std::string source = source_of_size(64 * 1024);
    dir.write("s.kv", source);
    dir.write("out.html", "old page");
    fs::create_symlink("s.kv", dir.path() / "link.html");
    // Sixty runs, or as many as 20 seconds of exchanges allow on a slow machine.
    const RunResult result = run_shell(
        std::string(KV2HTML_SWAP_NAMES) +
            " out.html link.html 20 > /dev/null & runs=0; while [ $runs -lt 60 ] &&"
            " kill -0 $! 2>/dev/null; do (ulimit -f 8; exec $KV2HTML s.kv out.html) 2>> errors;"
            " runs=$((runs + 1)); done; kill $! 2>/dev/null; wait; echo $runs",
        dir.path());
    ASSERT_GE(std::atoi(result.out.c_str()), 20) << result.out << result.err;
    ASSERT_TRUE(dir.read("s.kv") == source) << "the source was written";
    // The two names may have ended either way round.
    const bool swapped = fs::is_symlink(dir.path() / "out.html");
    ASSERT_EQ(dir.read(swapped ? "link.html" : "out.html"), "old page");
    ASSERT_EQ(fs::read_symlink(dir.path() / (swapped ? "out.html" : "link.html")), "s.kv");
    std::istringstream errors(dir.read("errors"));
    for (std::string line; std::getline(errors, line);) {
        ASSERT_TRUE(line == "Unable to write 'out.html'" || line == "Unable to open 'out.html'")
            << line;
    }
    ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// Paths the system takes are taken whole, however long, and links are followed from the
// folder that holds each, however long their texts joined would be.
TEST(Outputs, AtTheEndOfLongPathsAndLongLinkChainsAreReplacedWhole) {
    const ScratchDir dir;
    dir.write("small.kv", small_source);
    dir.write("large.kv", source_of_size(64 * 1024));
    // A folder 4,088 bytes down, so that the output's path is just within the system's
    // limit (4,096 with its NUL), made one step at a time.
    const std::string step = std::string(254, 'd') + "/";  // 255 bytes
    std::string folder;
    for (int i = 0; i < 17; ++i) folder += step;
    folder.resize(4088);
    folder.back() = 'e';
    const std::string output = folder + "/x.html";
    ASSERT_EQ(output.size(), 4095u);
    // The folders are made one step at a time, from a descriptor for the folder before:
    // paths from outside them would be too long.
    int folder_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto descend = [&folder_fd](const std::string& name) {
        ::mkdirat(folder_fd, name.c_str(), 0755);
        const int next = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder_fd);
        folder_fd = next;
    };
    const auto write_old_page = [&folder_fd](const std::string& name) {
        const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, "old page\n", 9) == 9;
        ::close(fd);
        ::close(folder_fd);
        return written;
    };
    for (std::size_t at = 0; at < folder.size(); at += step.size()) {
        descend(folder.substr(at, step.size() - 1));
    }
    ASSERT_TRUE(write_old_page("x.html"));
    // Twenty-five links, each in a folder of its own and leading 200 bytes further down.
    folder_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    descend("chain");
    for (int i = 1; i <= 25; ++i) {
        char name[201];
        std::snprintf(name, sizeof name, "n%0199d", i);
        ASSERT_EQ(::symlinkat((std::string(name) + "/link").c_str(), folder_fd, "link"), 0);
        descend(name);
    }
    ASSERT_TRUE(write_old_page("link"));
    for (const std::string& name : {output, std::string("chain/link")}) {
        const std::string quoted = shell_quote(name);
        // The message is longer than the limit lets a file grow: it goes through a pipe.
        const RunResult failed = run_shell(
            "(ulimit -f 8; exec $KV2HTML large.kv " + quoted + ") 2>&1 | cat; cat " + quoted,
            dir.path());
        ASSERT_EQ(failed.out, "Unable to write '" + name + "'\nold page\n") << name.size();
        const RunResult replaced =
            run_shell("$KV2HTML small.kv " + quoted + " && cat " + quoted, dir.path());
        ASSERT_EQ(replaced.status, 0) << replaced.err;
        ASSERT_EQ(replaced.out, small_page("small.kv")) << name.size();
    }
    // The tree is deeper than paths from outside it reach; rm takes it apart from inside.
    ASSERT_EQ(run_shell("rm -rf d* chain", dir.path()).status, 0);
}

// On XFS, a page keeps the project (which quotas count the file under) and the extent size
// hint of the file it replaces. In a folder whose files all count under its own project, a
// file of another project takes no page beside it: the page goes into it, and it keeps all.
TEST(Outputs, OnXfsKeepTheProjectAndExtentSizeHintOfTheFile) {
#ifdef KV2HTML_POSIX_ONLY
    GTEST_SKIP() << "built with POSIX calls only, which keep no XFS attributes";
#endif
    if (emulated()) {
        GTEST_SKIP() << "the program runs under an emulator, which may pass no call for XFS "
                        "attributes on";
    }
    const ScratchDir dir;
    if (const std::string why = file_system_unavailable(dir, "xfs"); !why.empty()) {
        GTEST_SKIP() << why;
    }
    dir.write("a.kv", small_source);
    ASSERT_EQ(run_shell("$KV2HTML \"$PWD/a.kv\" page.html", dir.path()).status, 0);
    // Whether the run succeeded, whether the file is the same one, its project and hint, and
    // whether it holds the page.
    const std::string run_on_old =
        "touch old.html && xfs_io -c 'chproj 42' -c 'extsize 1m' old.html && echo old > old.html "
        "&& i=$(stat -c %i old.html) && { $KV2HTML \"$TOP/a.kv\" old.html; echo $?; } && "
        "if [ \"$(stat -c %i old.html)\" = \"$i\" ]; then echo same; else echo other; fi && "
        "xfs_io -c lsproj -c extsize old.html && cmp -s old.html \"$TOP/page.html\" && echo page "
        "&& ls -A";
    const RunResult result =
        run_shell("TOP=$PWD " + on_new_file_system("xfs", "300M",
                                                   run_on_old +
                                                       " && mkdir p && xfs_io -c 'chproj 7' -c "
                                                       "'chattr +P' p && cd p && " +
                                                       run_on_old),
                  dir.path());
    const std::string kept = "projid = 42\n[1048576] old.html\npage\nold.html\n";
    ASSERT_EQ(result.out, "0\nother\n" + kept + "0\nsame\n" + kept) << result.err;
}

// What a plain write keeps of a file: its owner, group, mode, ACL, attributes, flags and
// inode (the last tells a file written into from one replaced).
const std::string metadata_of_old =
    "stat -c '%u %g %a %i' old.html; getfacl -cp old.html 2>/dev/null; "
    "getfattr -d -m - --absolute-names old.html 2>/dev/null; lsattr old.html 2>/dev/null";

// Whether this file system, and the tools, let the test set ACLs and user attributes.
std::string access_control_unavailable(const ScratchDir& dir) {
#ifdef KV2HTML_POSIX_ONLY
    return "built with POSIX calls only, which keep no extended attributes";
#endif
    if (run_shell("touch probe && setfacl -m u:nobody:r probe && setfattr -n user.x -v 1 probe "
                  "&& rm probe",
                  dir.path())
            .status != 0) {
        return "setfacl or setfattr is missing, or the file system takes no ACLs or attributes";
    }
    return "";
}

// A page keeps what the file it replaces carried; a new page gets what any new file gets.
TEST(Outputs, KeepTheAclAndAttributesOfTheFileTheyReplace) {
    const ScratchDir dir;
    if (const std::string why = access_control_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", small_source);
    // File flags too (no dump, no access times), where the file system has them.
    const std::string show =
        "getfacl -cp old.html; getfattr -d --absolute-names old.html; "
        "stat -c %a old.html; lsattr old.html 2>/dev/null";
    ASSERT_EQ(run_shell("echo old > old.html && chmod 640 old.html && "
                        "setfacl -m u:nobody:rw old.html && setfattr -n user.note -v kept old.html "
                        "&& { chattr +dA old.html 2>/dev/null; true; }",
                        dir.path())
                  .status,
              0);
    const std::string before = run_shell(show, dir.path()).out;
    const std::string inode_before = run_shell("stat -c %i old.html", dir.path()).out;
    ASSERT_NE(before.find("user:nobody:rw-"), std::string::npos) << before;
    ASSERT_NE(before.find("user.note=\"kept\""), std::string::npos) << before;
    const RunResult result = run_shell("$KV2HTML a.kv old.html", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(dir.read("old.html"), small_page("a.kv"));
    ASSERT_EQ(run_shell(show, dir.path()).out, before);
    // All of it carried over, the page replaced the file rather than being written into it.
    ASSERT_NE(run_shell("stat -c %i old.html", dir.path()).out, inode_before);

    // In a folder with a default ACL: a new page as a plain create makes a file, and a
    // replaced file without an ACL of its own gains none.
    const std::string setup =
        "mkdir acl && setfacl -d -m u:nobody:rw,g::r,o::- acl && : > acl/plain.html && "
        "echo old > acl/old.html && setfacl -b acl/old.html";
    ASSERT_EQ(run_shell(setup, dir.path()).status, 0);
    const std::string acl_of = "getfacl -cp acl/";
    const std::string old_before = run_shell(acl_of + "old.html", dir.path()).out;
    for (const std::string umask : {"022", "077"}) {
        run_shell("rm -f acl/new.html", dir.path());
        const RunResult made = run_shell("umask " + umask +
                                             "; $KV2HTML a.kv acl/new.html; "
                                             "$KV2HTML a.kv acl/old.html",
                                         dir.path());
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(run_shell(acl_of + "new.html; stat -c %a acl/new.html", dir.path()).out,
                  run_shell(acl_of + "plain.html; stat -c %a acl/plain.html", dir.path()).out)
            << umask;
        ASSERT_EQ(run_shell(acl_of + "old.html", dir.path()).out, old_before) << umask;
    }
}

// The kernel's guards of sticky folders that others share, as this machine has them set.
// They are read, never changed: other runs on the machine meanwhile would meet them too. CI
// runs the tests below once at each level (.ci/kernel_levels.sh).
struct Guards {
    int symlinks;  // fs.protected_symlinks
    int regular;   // fs.protected_regular
    int fifos;     // fs.protected_fifos
};

std::optional<Guards> host_guards() {
    const auto level = [](const char* name) {
        const std::string text = read_file(fs::path("/proc/sys/fs") / name);
        return text.size() == 2 && text[0] >= '0' && text[0] <= '9' && text[1] == '\n'
                   ? text[0] - '0'
                   : -1;
    };
    const Guards guards{level("protected_symlinks"), level("protected_regular"),
                        level("protected_fifos")};
    if (guards.symlinks < 0 || guards.regular < 0 || guards.fifos < 0) return std::nullopt;
    return guards;
}

std::string as_nobody(const std::string& command) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -c " +
           shell_quote(command);
}

// Which setting refuses a case, from which level on.
enum class Guard { none, symlinks, regular, fifos, always };

struct ProtectionCase {
    std::string setup;    // run in a fresh folder laid out as below
    std::string output;   // the output as named
    bool by_nobody;       // whether the run is made as nobody rather than root
    std::string written;  // the file that receives the page where the run is not refused
    Guard guard;          // refused where this setting is at least from
    int from;
};

bool refused(const ProtectionCase& c, const Guards& host) {
    switch (c.guard) {
        case Guard::none: return false;
        case Guard::symlinks: return host.symlinks >= c.from;
        case Guard::regular: return host.regular >= c.from;
        case Guard::fifos: return host.fifos >= c.from;
        case Guard::always: return true;
    }
    return true;
}

// Links and files others left in folders they share with the caller are taken only as the
// kernel takes them when it opens a name itself: another user's link in a sticky folder that
// everyone may write is not followed, another user's file or FIFO there is not opened, and
// at level 2 of the settings the same holds in a sticky folder of a group. What the machine's
// settings make of each case is checked against the shell's own redirection first.
TEST(SharedFolders, RefuseOtherUsersLinksAndFilesAsAPlainOpenDoes) {
    const ScratchDir dir;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
    if (const std::string why = prepare_unprivileged(dir); !why.empty()) GTEST_SKIP() << why;
    if (!host_guards()) GTEST_SKIP() << "cannot read the kernel's settings under /proc/sys/fs";
    dir.write("a.kv", small_source);
    // shared: sticky, everyone may write; group: sticky, nobody's group may write; others:
    // sticky, everyone may write, owned by a third user.
    const std::string layout =
        "mkdir -m 1777 shared others && mkdir -m 1770 group && chown root:65534 group && "
        "chown 1 others && mkdir -m 700 private && echo precious > private/victim.conf && "
        "echo open > open.html && chmod 666 open.html";
    const std::string victim = "\"$PWD/private/victim.conf\"";
    const std::string theirs = "echo theirs > shared/theirs.html && chmod 666 shared/theirs.html";
    const ProtectionCase cases[] = {
        {as_nobody("ln -s " + victim + " shared/page.html"), "shared/page.html", false,
         "private/victim.conf", Guard::symlinks, 1},
        {as_nobody("ln -s \"$PWD/private/made.conf\" shared/new.html"), "shared/new.html", false,
         "private/made.conf", Guard::symlinks, 1},
        {as_nobody(theirs), "shared/theirs.html", false, "shared/theirs.html", Guard::regular, 1},
        {as_nobody("mkfifo -m 666 shared/fifo"), "shared/fifo", false, "", Guard::fifos, 1},
        {"ln -s \"$PWD/open.html\" others/page.html", "others/page.html", true, "open.html",
         Guard::symlinks, 1},
        // The folder owner's link is followed, and a folder that neither its group nor
        // others may write guards nothing.
        {"ln -s \"$PWD/open.html\" others/page.html && chown -h 1 others/page.html",
         "others/page.html", true, "open.html", Guard::none, 0},
        {"mkdir -m 1755 closed && echo theirs > closed/theirs.html && "
         "chown 1 closed/theirs.html && chmod 666 closed/theirs.html",
         "closed/theirs.html", true, "closed/theirs.html", Guard::none, 0},
        // The caller's own link, in its own folder and in another user's.
        {"ln -s " + victim + " shared/mine.html", "shared/mine.html", false, "private/victim.conf",
         Guard::none, 0},
        {as_nobody("ln -s \"$PWD/open.html\" shared/mine.html"), "shared/mine.html", true,
         "open.html", Guard::none, 0},
        // Another user's file or FIFO in a group's folder, from level 2 on.
        {as_nobody("echo theirs > group/theirs.html && chmod 666 group/theirs.html"),
         "group/theirs.html", false, "group/theirs.html", Guard::regular, 2},
        {as_nobody("mkfifo -m 666 group/fifo"), "group/fifo", false, "", Guard::fifos, 2},
        // Another user's device is refused at every level, and a link inside a path is
        // followed whoever made it: the kernel guards only the last.
        {"mknod shared/null c 1 3 && chown 65534 shared/null", "shared/null", false, "",
         Guard::always, 0},
        {"mknod shared/disk b 7 200 && chown 65534 shared/disk", "shared/disk", false, "",
         Guard::always, 0},
        {as_nobody("ln -s \"$PWD/private\" shared/ld"), "shared/ld/victim.conf", false,
         "private/victim.conf", Guard::none, 0},
    };
    int number = 0;
    for (const ProtectionCase& c : cases) {
        // Read for each case, the closer to it the better should anything change them.
        const std::optional<Guards> host = host_guards();
        ASSERT_TRUE(host);
        const std::string name = c.setup + " (levels " + std::to_string(host->symlinks) + " " +
                                 std::to_string(host->regular) + " " + std::to_string(host->fifos) +
                                 ")";
        const bool refuse = refused(c, *host);
        // A FIFO that is not refused is not opened either: nothing would read it.
        if (!refuse && c.written.empty()) continue;
        const auto as_caller = [&](const std::string& command) {
            return c.by_nobody ? as_nobody(command) : command;
        };
        const fs::path shell = dir.path() / ("shell" + std::to_string(number));
        const fs::path run = dir.path() / ("run" + std::to_string(number++));
        for (const fs::path& folder : {shell, run}) {
            fs::create_directory(folder);
            fs::copy_file(dir.path() / "a.kv", folder / "a.kv");
            ASSERT_EQ(run_shell(layout + " && " + c.setup, folder).status, 0) << name;
        }
        const RunResult plain =
            run_shell(as_caller("timeout 10 sh -c 'cat a.kv > " + c.output + "'"), shell);
        ASSERT_EQ(plain.status != 0, refuse) << "the kernel disagrees: " << name;

        const std::map<std::string, std::string> before = snapshot(run);
        const RunResult result = run_shell(as_caller("timeout 10 $KV2HTML a.kv " + c.output), run);
        if (refuse) {
            ASSERT_EQ(result.status, 1) << name << ": " << result.err;
            ASSERT_EQ(result.err, "Unable to open '" + c.output + "'\n") << name;
            ASSERT_EQ(snapshot(run), before) << name;
        } else {
            ASSERT_EQ(result.status, 0) << name << ": " << result.err;
            ASSERT_EQ(read_file(run / c.written), small_page("a.kv")) << name;
        }
    }
}

// Where the settings cannot be read, the strictest level is assumed: another user's file in
// a sticky folder its group may write is refused, whatever the kernel's own setting.
TEST(SharedFolders, WhereTheSettingsCannotBeReadAreGuardedAtTheStrictestLevel) {
    const ScratchDir dir;
    if (const std::string why = private_mounts_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", small_source);
    ASSERT_EQ(run_shell("mkdir -m 1770 group && chown root:65534 group && echo theirs > "
                        "group/theirs.html && chown 65534 group/theirs.html",
                        dir.path())
                  .status,
              0);
    const RunResult result = run_shell(
        with_private_mounts("mount -t tmpfs tmpfs /proc/sys && $KV2HTML a.kv group/theirs.html"),
        dir.path());
    ASSERT_EQ(result.status, 1) << result.err;
    ASSERT_EQ(result.err, "Unable to open 'group/theirs.html'\n");
    ASSERT_EQ(dir.read("group/theirs.html"), "theirs\n");
}

// Whether failures can be injected into the program's calls with strace.
std::string injection_unavailable(const ScratchDir& dir) {
    if (emulated()) {
        return "the program runs under an emulator, whose calls are not the program's";
    }
    if (run_shell("strace -o /dev/null -e inject=getpid:error=EPERM true", dir.path()).status !=
        0) {
        return "strace is missing or cannot trace here";
    }
    return "";
}

// Runs the program under strace, with injection applied to its calls. A leak checker cannot
// work under a tracer, and is not asked to.
std::string traced(const std::string& injection, const std::string& args) {
    return "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null -e inject=" + injection +
           " $KV2HTML " + args;
}

// Which call named call of the run with args, counted from 1, is the first whose traced
// line matches the grep options in pattern; "" if none does.
std::string call_number(const ScratchDir& dir, const std::string& call, const std::string& pattern,
                        const std::string& args) {
    const RunResult trace = run_shell(
        "ASAN_OPTIONS=detect_leaks=0 strace -o trace -e trace=" + call + " $KV2HTML " + args +
            " >/dev/null; grep -n -m 1 " + pattern + " trace | cut -d: -f1; rm trace",
        dir.path());
    return trace.out.substr(0, trace.out.find('\n'));
}

// Which openat call of the run with args makes the page's file: the unnamed file, or the
// named temporary one where the build has none.
std::string page_open_call(const ScratchDir& dir, const std::string& args) {
    return call_number(dir, "openat", "-e O_TMPFILE -e O_EXCL", args);
}

// Only a folder that takes no new file, a file mounted on its own and a sticky folder make
// the run write into the old output. Every other failure to make, name or rename the page
// fails the run and leaves the old output whole, and no file behind.
TEST(InjectedFailures, LeaveTheOldOutputWholeOrFallBackOnlyWhereSound) {
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", small_source);
    dir.write("old.html", long_old_page);
    const std::string page_call = page_open_call(dir, "a.kv old.html");
    ASSERT_FALSE(page_call.empty());
    // The close of the page's copy, made to ask for failures reported at close: traced with
    // the one dup before it, the line of the dup is that close's number among the closes.
    const std::string close_call = call_number(dir, "dup,close", "-e '^dup('", "a.kv old.html");
    ASSERT_FALSE(close_call.empty());
    ASSERT_EQ(dir.read("old.html"), small_page("a.kv"));
    dir.write("old.html", long_old_page);
#ifdef KV2HTML_POSIX_ONLY
    const std::string naming = "renameat,renameat2";  // the named temporary file takes its name
#else
    const std::string naming = "linkat";  // the unnamed file takes a name
#endif
    const std::map<std::string, std::string> before = snapshot(dir.path());
    const FaultCase failures[] = {
        {traced(naming + ":error=ENOSPC", "a.kv old.html"), 1, "Unable to write 'old.html'\n"},
        {traced(naming + ":error=EDQUOT", "a.kv old.html"), 1, "Unable to write 'old.html'\n"},
        {traced(naming + ":error=EIO", "a.kv old.html"), 1, "Unable to write 'old.html'\n"},
        {traced(naming + ":error=ENOSPC", "a.kv new.html"), 1, "Unable to write 'new.html'\n"},
        {traced("renameat,renameat2:error=ENOSPC", "a.kv old.html"), 1,
         "Unable to write 'old.html'\n"},
        {traced("renameat,renameat2:error=EISDIR", "a.kv old.html"), 1,
         "Unable to write 'old.html'\n"},
        {traced("renameat,renameat2:error=ENOENT", "a.kv old.html"), 1,
         "Unable to write 'old.html'\n"},
        {traced("renameat,renameat2:error=EIO", "a.kv old.html"), 1,
         "Unable to write 'old.html'\n"},
        // Out of descriptors or memory where the page's file is made: nothing was done yet.
        {traced("openat:error=EMFILE:when=" + page_call, "a.kv old.html"), 1,
         "Unable to open 'old.html'\n"},
        {traced("openat:error=ENFILE:when=" + page_call, "a.kv old.html"), 1,
         "Unable to open 'old.html'\n"},
        {traced("openat:error=ENOMEM:when=" + page_call, "a.kv old.html"), 1,
         "Unable to open 'old.html'\n"},
        {traced("openat:error=ENOSPC:when=" + page_call, "a.kv old.html"), 1,
         "Unable to write 'old.html'\n"},
        // A file system that reports a failed write only when the file is closed.
        {traced("close:error=EIO:when=" + close_call, "a.kv old.html"), 1,
         "Unable to write 'old.html'\n"},
    };
    for (const FaultCase& c : failures) {
        const RunResult result = run_shell(c.command, dir.path());
        ASSERT_EQ(result.status, c.status) << c.command << ": " << result.err;
        ASSERT_EQ(result.err, c.err) << c.command;
        ASSERT_EQ(snapshot(dir.path()), before) << c.command;
    }
    // The two situations the fallbacks are for: the folder takes no file, the rename is
    // refused for a mount or a sticky folder. The old output is longer than the page.
    for (const std::string& injection : std::vector<std::string>{
             "openat:error=EACCES:when=" + page_call, "renameat,renameat2:error=EBUSY",
             "renameat,renameat2:error=EPERM", "renameat,renameat2:error=EXDEV"}) {
        dir.write("old.html", long_old_page);
        const RunResult result = run_shell(traced(injection, "a.kv old.html"), dir.path());
        ASSERT_EQ(result.status, 0) << injection << ": " << result.err;
        ASSERT_EQ(dir.read("old.html"), small_page("a.kv")) << injection;
        ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << injection;
    }
}

// A check that guards the source cannot decide when the call it rests on fails: the run is
// refused and nothing is written, as on any failure to open.
TEST(InjectedFailures, OfTheChecksThatGuardTheSourceRefuseTheRun) {
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    const struct {
        std::string args;     // the run, its standard output the source
        std::string call;     // the call made to fail, EIO
        std::string pattern;  // grep options for the first such call on descriptor 1
        std::string output;   // the output as the message names it
    } cases[] = {
        {"a.kv 1<>a.kv", "newfstatat", "-e '^newfstatat(1, \"\"'", "/dev/stdout"},
        {"a.kv 1<>a.kv", "fcntl", "-e '^fcntl(1, F_GETFL'", "/dev/stdout"},
        {"a.kv /dev/stdout 1<>a.kv", "newfstatat", "-e '^newfstatat(1, \"\"'", "/dev/stdout"},
        {"a.kv /dev/fd/1 1<>a.kv", "fcntl", "-e '^fcntl(1, F_GETFL'", "/dev/fd/1"},
    };
    for (const auto& c : cases) {
        dir.write("a.kv", small_source);
        const std::string number = call_number(dir, c.call, c.pattern, c.args);
        ASSERT_FALSE(number.empty()) << c.args << " makes no such call: " << c.call;
        dir.write("a.kv", small_source);
        const RunResult result =
            run_shell(traced(c.call + ":error=EIO:when=" + number, c.args), dir.path());
        ASSERT_EQ(result.status, 1) << c.args << " " << c.call << ": " << result.err;
        ASSERT_EQ(result.err, "Unable to open '" + c.output + "'\n") << c.args << " " << c.call;
        ASSERT_EQ(dir.read("a.kv"), small_source) << c.args << " " << c.call;
    }
}

// Any failure to carry the old file's owner, ACL, attributes, flags or mode over to the new
// one sends the page into the old file, which keeps them all; none is ignored.
TEST(InjectedFailures, OfTheMetadataCallsWriteThePageIntoTheFile) {
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = access_control_unavailable(dir); !why.empty()) {
        GTEST_SKIP() << why;
    }
    dir.write("a.kv", small_source);
    const std::string setup =
        "rm -f old.html && echo old > old.html && chmod 640 old.html && "
        "setfacl -m u:nobody:rw old.html && setfattr -n user.note -v kept old.html && "
        "{ chattr +d old.html 2>/dev/null; true; }";
    for (const std::string call :
         {"fchown:error=EPERM", "flistxattr:error=EIO", "fgetxattr:error=EIO",
          "fsetxattr:error=EPERM", "ioctl:error=EIO", "fchmod:error=EPERM"}) {
        ASSERT_EQ(run_shell(setup, dir.path()).status, 0);
        const std::string before = run_shell(metadata_of_old, dir.path()).out;
        const RunResult result = run_shell(traced(call, "a.kv old.html"), dir.path());
        ASSERT_EQ(result.status, 0) << call << ": " << result.err;
        ASSERT_EQ(dir.read("old.html"), small_page("a.kv")) << call;
        ASSERT_EQ(run_shell(metadata_of_old, dir.path()).out, before) << call;
        ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << call;
    }
}

// A page that replaces its own source is the only copy of that text: it is flushed to the
// disk before it takes the name, and the folder after; a failed flush fails the run, and
// before the rename leaves the source. Other pages are not flushed.
TEST(InjectedFailures, OfTheFlushOfAPageThatReplacesItsSourceFailTheRun) {
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    const struct {
        std::string injection;
        std::string args;
        int status;
        std::string err;
        std::string source_after;  // what a.kv holds after the run
    } cases[] = {
        {"fsync:error=EIO", "a.kv a.kv", 1, "Unable to write 'a.kv'\n", small_source},
        // The folder's flush: the page has the name, and the message says so.
        {"fsync:error=EIO:when=2", "a.kv a.kv", 1,
         "Unable to flush 'a.kv'; the page is in its place\n", small_page("a.kv")},
        {"fsync:error=EIO", "a.kv out.html", 0, "", small_source},
    };
    for (const auto& c : cases) {
        dir.write("a.kv", small_source);
        const RunResult result = run_shell(traced(c.injection, c.args), dir.path());
        ASSERT_EQ(result.status, c.status) << c.injection << " " << c.args << ": " << result.err;
        ASSERT_EQ(result.err, c.err) << c.injection << " " << c.args;
        ASSERT_EQ(dir.read("a.kv"), c.source_after) << c.injection << " " << c.args;
        ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << c.injection;
    }
}

// The output's name is given to another file, or to a folder, while the run holds the old
// one (strace holds the rename back for a second): nothing is written into a file the name
// no longer leads to, and the run does not report success.
TEST(InjectedFailures, ANameThatNoLongerLeadsToTheOldOutputIsNotWrittenThrough) {
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", small_source);
    const std::string wait_for_temporary =
        "i=0; until ls -A | grep -q '^\\.kv2html-' || [ $i -ge 3000 ]; do i=$((i + 1)); done; ";
    for (const std::string change : {"mv old.html moved.html",
                                     "mv old.html moved.html && "
                                     "mkdir old.html"}) {
        for (const std::string error : {":error=EBUSY", ""}) {
            run_shell("rm -rf old.html moved.html", dir.path());
            dir.write("old.html", long_old_page);
            const RunResult result = run_shell(
                traced("renameat,renameat2:delay_enter=1000000" + error, "a.kv old.html") + " & " +
                    wait_for_temporary + change + "; wait $!",
                dir.path());
            const std::string what = change + error;
            if (error.empty() && change == "mv old.html moved.html") {
                // The rename gives the page the name, which is free now.
                ASSERT_EQ(result.status, 0) << what << ": " << result.err;
                ASSERT_EQ(dir.read("old.html"), small_page("a.kv")) << what;
            } else {
                ASSERT_EQ(result.status, 1) << what << ": " << result.err;
                ASSERT_EQ(result.err, "Unable to write 'old.html'\n") << what;
            }
            ASSERT_EQ(dir.read("moved.html"), long_old_page) << what;
            ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << what;
        }
    }
}

// A run that fails while writing into a file gives back the room it reserved for the page:
// the file holds no more blocks than before, charged to its owner. The page (4.4 MB) is to go
// into a small file with a second name; the copy into it fails.
TEST(InjectedFailures, OfAWriteIntoAFileGiveBackTheRoomReserved) {
#ifdef KV2HTML_POSIX_ONLY
    GTEST_SKIP() << "built with POSIX calls only, which reserve no room";
#endif
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("big.kv", source_of_size(1 << 20));
    const std::string blocks = "stat -c %b old.html";
    for (const std::string injection : {"sendfile:error=EIO", "sendfile:error=ENOSPC"}) {
        ASSERT_EQ(run_shell("rm -f old.html other.html && echo old > old.html && "
                            "ln old.html other.html",
                            dir.path())
                      .status,
                  0);
        const std::map<std::string, std::string> before = snapshot(dir.path());
        const std::string blocks_before = run_shell(blocks, dir.path()).out;
        const RunResult result = run_shell(traced(injection, "big.kv old.html"), dir.path());
        ASSERT_EQ(result.status, 1) << injection << ": " << result.err;
        ASSERT_EQ(result.err, "Unable to write 'old.html'\n") << injection;
        ASSERT_EQ(snapshot(dir.path()), before) << injection;
        ASSERT_EQ(run_shell(blocks, dir.path()).out, blocks_before) << injection;
    }
}

// Where statx is refused, as some sandboxes refuse calls they do not know, the run decides
// on what it can still see: an existing output is replaced, the source too, and a folder
// that keeps names (append-only, as chattr sees it) is still seen to.
TEST(InjectedFailures, OfStatxLeaveTheDecisionsOtherCallsCanMake) {
#ifdef KV2HTML_POSIX_ONLY
    GTEST_SKIP() << "built with POSIX calls only, which make no statx call";
#endif
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    const std::string inode = "stat -c %i old.html";
    dir.write("a.kv", small_source);
    dir.write("old.html", long_old_page);
    const std::string inode_before = run_shell(inode, dir.path()).out;
    const RunResult replaced = run_shell(traced("statx:error=EPERM", "a.kv old.html"), dir.path());
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    ASSERT_EQ(dir.read("old.html"), small_page("a.kv"));
    ASSERT_NE(run_shell(inode, dir.path()).out, inode_before);
    const RunResult self = run_shell(traced("statx:error=EPERM", "a.kv a.kv"), dir.path());
    ASSERT_EQ(self.status, 0) << self.err;
    ASSERT_EQ(dir.read("a.kv"), small_page("a.kv"));

    dir.write("a.kv", small_source);
    fs::create_directory(dir.path() / "kept");
    dir.write("kept/old.html", long_old_page);
    if (run_shell("chattr +a kept", dir.path()).status != 0) {
        GTEST_SKIP() << "chattr cannot make a folder append-only here (needs root and a file "
                        "system that has the flag)";
    }
    const RunResult kept = run_shell(traced("statx:error=EPERM", "a.kv kept/old.html"), dir.path());
    const std::vector<std::string> left = temporaries(dir.path());
    ASSERT_EQ(run_shell("chattr -a kept", dir.path()).status, 0);
    ASSERT_EQ(kept.status, 0) << kept.err;
    ASSERT_EQ(dir.read("kept/old.html"), small_page("a.kv"));
    ASSERT_EQ(left, std::vector<std::string>{});
}

// Two runs make the same new output: the first is held back (for a second) as its page is to
// take the name, which the second's whole page takes meanwhile. The first replaces it, as
// the later of two plain writes leaves its page, rather than failing.
TEST(InjectedFailures, ANewNameTakenMeanwhileIsReplaced) {
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", small_source);
    dir.write("b.kv", "int y;");
#ifdef KV2HTML_POSIX_ONLY
    const std::string naming = "renameat,renameat2";
#else
    const std::string naming = "linkat";
#endif
    const RunResult result = run_shell(
        "ASAN_OPTIONS=detect_leaks=0 strace -f -o trace -e trace=openat," + naming +
            " -e inject=" + naming +
            ":delay_enter=1000000 $KV2HTML a.kv new.html & "
            "i=0; until grep -q -e O_TMPFILE -e O_EXCL trace 2>/dev/null || [ $i -ge 3000 ];"
            " do i=$((i + 1)); sleep 0.001; done; "
            "$KV2HTML b.kv new.html && wait $!",
        dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(dir.read("new.html"), small_page("a.kv"));
    fs::remove(dir.path() / "trace");
    ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{});
}

// Where names cannot be removed from the folder (append-only), the page takes no temporary
// name there: it is copied from its unnamed file into the old output, as a plain open and
// write would put it, and a new output takes its name at once.
TEST(Outputs, InAFolderThatKeepsNamesLeaveNoNameBehind) {
#ifdef KV2HTML_POSIX_ONLY
    GTEST_SKIP() << "built with POSIX calls only, which cannot see that a folder is append-only";
#endif
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    fs::create_directory(dir.path() / "kept");
    dir.write("kept/old.html", long_old_page);
    if (run_shell("chattr +a kept", dir.path()).status != 0) {
        GTEST_SKIP() << "chattr cannot make a folder append-only here (needs root and a file "
                        "system that has the flag)";
    }
    const RunResult replaced = run_shell("$KV2HTML a.kv kept/old.html", dir.path());
    const RunResult made = run_shell("$KV2HTML a.kv kept/new.html", dir.path());
    const std::vector<std::string> left = temporaries(dir.path());
    ASSERT_EQ(run_shell("chattr -a kept", dir.path()).status, 0);
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(dir.read("kept/old.html"), small_page("a.kv"));
    ASSERT_EQ(dir.read("kept/new.html"), small_page("a.kv"));
    ASSERT_EQ(left, std::vector<std::string>{});
}

// A file with more than one name is written into, as a plain write writes it: every name
// leads to the page, and the file keeps its inode and mode. The source is never written
// into: named as the output, it is replaced under that name, its other names keeping it.
TEST(Outputs, WithSeveralNamesAreWrittenIntoAndStayOneFile) {
    const ScratchDir dir;
    dir.write("a.kv", small_source);
    const std::string page_bytes = small_page("a.kv");
    const std::string inode = "stat -c '%i %a' old.html";
    const struct {
        std::string links;               // makes more names for old.html
        std::string output;              // the output as named
        std::vector<std::string> names;  // the names that must lead to the page
    } cases[] = {
        {"ln old.html other.html", "old.html", {"old.html", "other.html"}},
        {"mkdir -p sub && ln old.html sub/other.html",
         "sub/other.html",
         {"old.html", "sub/other.html"}},
        {"ln old.html other.html && ln -s old.html link.html",
         "link.html",
         {"old.html", "other.html"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run_shell("rm -rf old.html other.html sub link.html && echo old > old.html && "
                            "chmod 640 old.html && " +
                                c.links,
                            dir.path())
                      .status,
                  0)
            << c.links;
        const std::string before = run_shell(inode, dir.path()).out;
        const RunResult result = run_shell("$KV2HTML a.kv " + c.output, dir.path());
        ASSERT_EQ(result.status, 0) << c.links << ": " << result.err;
        for (const std::string& name : c.names) ASSERT_EQ(dir.read(name), page_bytes) << c.links;
        ASSERT_EQ(run_shell(inode, dir.path()).out, before) << c.links;
        ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << c.links;
    }
    ASSERT_EQ(run_shell("ln a.kv b.kv && $KV2HTML a.kv a.kv", dir.path()).status, 0);
    ASSERT_EQ(dir.read("a.kv"), page_bytes);
    ASSERT_EQ(dir.read("b.kv"), small_source);
}

struct KeptCase {
    std::string setup;  // makes old.html, as root
    std::string run;    // runs the program on a.kv old.html
    bool attributes;    // whether the setup needs ACLs and user attributes
};

// Where the page could not be the same file to the old file's users (another user's file,
// root without the right to give files away, an attribute the caller may not read), it is
// written into the old file, which keeps all it had, as it would under a plain write.
TEST(Outputs, ThatCannotStayTheSameFileAreWrittenInto) {
    const ScratchDir dir;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
    if (const std::string why = prepare_unprivileged(dir); !why.empty()) GTEST_SKIP() << why;
    // Where there are none, the cases with ACLs and attributes are left out; the rest stand.
    const bool attributes = access_control_unavailable(dir).empty();
    dir.write("a.kv", small_source);
    // Root in a user namespace has no rights over files of users it does not map: the folder
    // lets anyone make files in it, so that only giving the page away fails.
    fs::permissions(dir.path(), fs::perms(0777));
    const std::string old = "echo old > old.html && ";
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 ";
    const KeptCase cases[] = {
        // A teammate's file, group-writable or shared through an ACL.
        {old + "chown 0:100 old.html && chmod 664 old.html",
         as_nobody + "--groups=100 -- $KV2HTML a.kv old.html", false},
        {old + "chown 0:100 old.html && chmod 666 old.html",
         as_nobody + "--clear-groups -- $KV2HTML a.kv old.html", false},
        {old + "chown daemon:daemon old.html && chmod 660 old.html && "
               "setfacl -m u:nobody:rw,u:bin:rw old.html",
         as_nobody + "--clear-groups -- $KV2HTML a.kv old.html", true},
        // The caller's own file, with an attribute that only a reader may read.
        {old + "chown 65534:65534 old.html && setfattr -n user.note -v kept old.html && "
               "chmod 222 old.html",
         as_nobody + "--clear-groups -- $KV2HTML a.kv old.html", true},
        // Root that may not give files away, as in a container.
        {old + "chown 65534:65534 old.html && chmod 664 old.html",
         "setpriv --bounding-set=-chown -- $KV2HTML a.kv old.html", false},
        {old + "chown 65534:65534 old.html && chmod 666 old.html",
         "unshare -U -r $KV2HTML a.kv old.html", false},
    };
    for (const KeptCase& c : cases) {
        if (c.attributes && !attributes) continue;
        ASSERT_EQ(run_shell("rm -f old.html && " + c.setup, dir.path()).status, 0) << c.setup;
        const std::string before = run_shell(metadata_of_old, dir.path()).out;
        const RunResult result = run_shell(c.run, dir.path());
        if (result.err.find("unshare failed") != std::string::npos) {
            GTEST_SKIP() << "cannot make a user namespace here: " << result.err;
        }
        ASSERT_EQ(result.status, 0) << c.run << ": " << result.err;
        ASSERT_EQ(result.err, "") << c.run;
        ASSERT_EQ(dir.read("old.html"), small_page("a.kv")) << c.setup;
        ASSERT_EQ(run_shell(metadata_of_old, dir.path()).out, before) << c.setup;
        ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << c.setup;
    }
}

// Without /dev/null (a bare container or chroot), closed standard descriptors are filled
// all the same; where even that fails, standard error says so.
TEST(StandardDescriptors, ClosedAtStartAreFilledWithoutDevNull) {
    const ScratchDir dir;
    if (const std::string why = private_mounts_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", small_source);
    dir.write("large.kv", source_of_size(64 * 1024));
    fs::create_directory(dir.path() / "sub");
    dir.write("sub/out.html", "OLD OUTPUT THAT MUST STAY\n");
    fs::create_symlink("sub/out.html", dir.path() / "linked.html");
    const std::string no_null = "mount -t tmpfs tmpfs /dev && ";
    const std::map<std::string, std::string> before = snapshot(dir.path());
    const RunResult failed = run_shell(
        with_private_mounts(no_null + "(ulimit -f 1; exec $KV2HTML large.kv linked.html 2>&-)"),
        dir.path());
    ASSERT_EQ(failed.status, 1) << failed.err;
    ASSERT_EQ(snapshot(dir.path()), before);
    const FaultCase cases[] = {
        {"$KV2HTML a.kv new.html <&- >&-; echo $?; cat new.html", 0, "0\n" + small_page("a.kv")},
        {"$KV2HTML a.kv >&-", 1, "Unable to write to standard output\n"},
    };
    for (const FaultCase& c : cases) {
        const RunResult result = run_shell(with_private_mounts(no_null + c.command), dir.path());
        if (c.status == 0) {
            ASSERT_EQ(result.out, c.err) << c.command << ": " << result.err;
        } else {
            ASSERT_EQ(result.status, c.status) << c.command << ": " << result.err;
            ASSERT_EQ(result.err, c.err) << c.command;
        }
    }
    // Room for one descriptor more, where a pipe needs two. With /dev/null, the same limit
    // fails the source, unless the build's runtime needs descriptors of its own.
    const std::string limited = "(exec <&-; ulimit -n 3; exec $KV2HTML a.kv new.html)";
    const RunResult probe = run_shell("timeout 10 sh -c " + shell_quote(limited), dir.path());
    if (probe.err != "Unable to open 'a.kv'\n") {
        GTEST_SKIP() << "the build's runtime needs more than three descriptors: " << probe.err;
    }
    const RunResult result =
        run_shell("timeout 20 " + with_private_mounts(no_null + limited), dir.path());
    ASSERT_EQ(result.status, 1) << result.err;
    ASSERT_EQ(result.err, "Unable to open '/dev/null'\n");
}

// Where the build has no unnamed files, the named temporary file is made while signals are
// held, so that a signal that comes as it is made finds its name known and removes it; and a
// signal ignored when the run started stays ignored. (With unnamed files, the signal simply
// ends the run.)
TEST(Interrupts, AtTheMomentTheTemporaryFileIsMadeLeaveNothing) {
    const ScratchDir dir;
    if (const std::string why = injection_unavailable(dir); !why.empty()) GTEST_SKIP() << why;
    dir.write("a.kv", small_source);
    dir.write("old.html", long_old_page);
    const std::string page_call = page_open_call(dir, "a.kv old.html");
    ASSERT_FALSE(page_call.empty());
    dir.write("old.html", long_old_page);
    const std::map<std::string, std::string> before = snapshot(dir.path());
    for (const std::string signal : {"SIGTERM", "SIGINT", "SIGHUP"}) {
        const RunResult result = run_shell(
            traced("openat:signal=" + signal + ":when=" + page_call, "a.kv old.html") + "; echo $?",
            dir.path());
        ASSERT_NE(result.out, "0\n") << signal;
        ASSERT_EQ(snapshot(dir.path()), before) << signal;
    }
    // As nohup and background jobs start it.
    for (const std::string signal : {"TERM", "HUP"}) {
        dir.write("old.html", long_old_page);
        const RunResult ignored = run_shell(
            "env --ignore-signal=" + signal + " " +
                traced("openat:signal=SIG" + signal + ":when=" + page_call, "a.kv old.html"),
            dir.path());
        ASSERT_EQ(ignored.status, 0) << signal << ": " << ignored.err;
        ASSERT_EQ(dir.read("old.html"), small_page("a.kv")) << signal;
        ASSERT_EQ(temporaries(dir.path()), std::vector<std::string>{}) << signal;
    }
}
}  // namespace
}  // namespace kv2html::testing
