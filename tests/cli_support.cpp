/*
 * Runs shell commands in a child process, collects their status and output, and gives them a
 * temporary directory to work in. run_shell forks, the child turns into /bin/sh with its output
 * sent to two in-memory files, and the parent waits for the shell to end before read_fd collects
 * both. With pipes instead, a large output could block the child while nobody reads.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv2html::testing {
namespace {

std::string read_fd(int fd) {
    // The child shares this file offset, so the size comes from seeking to the end and the bytes
    // from pread at 0, wherever the offset stands.
    std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("reading captured output failed");
    }
    close(fd);
    return bytes;
}

}  // namespace

ScratchDir::ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "kv2html-test-XXXXXX").string();
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

ScratchDir::~ScratchDir() {
    // Tests may leave read-only or unreadable entries behind; open them up first.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored)) {
        // permissions() follows links, so a link would change the mode of its target, perhaps
        // outside the directory.
        if (!entry.is_symlink()) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell the two apart
// checks for existence as well.
std::string ScratchDir::read(const std::string& name) const {
    std::ifstream file(path_ / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string shell_quote(const std::string& s) {
    std::string quoted = "'";
    // A quote ends the quoted text, adds an escaped quote and starts again: it's becomes
    // 'it'\''s'.
    for (const char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

RunResult run_shell(const std::string& command, const std::filesystem::path& dir) {
    const int out_fd = memfd_create("stdout", 0);
    const int err_fd = memfd_create("stderr", 0);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Each command starts as from a fresh login, whatever the suite was started under:
        // nohup ignores SIGHUP, some runners ignore SIGPIPE or hold signals, and the program
        // keeps a signal that is ignored at its start so. A test that wants one ignored says so.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            // exec resets caught signals to their default action but keeps ignored ones, so only
            // those need changing.
            struct sigaction current {};
            if (::sigaction(signal_number, nullptr, &current) == 0 &&
                current.sa_handler == SIG_IGN) {
                ::signal(signal_number, SIG_DFL);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("KV2HTML", KV2HTML_BINARY, 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int wait_status = 0;
    // Only the shell is waited for: what a background job writes later may be missed.
    waitpid(pid, &wait_status, 0);
    const int status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return {status, read_fd(out_fd), read_fd(err_fd)};
}

}  // namespace kv2html::testing
