#include "temporary_file.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "temporary_name.h"

namespace kv2html {
namespace {

// The guarded temporary file's folder and name, which every signal that would end the run
// removes first. They change only while signals are held.
int temporary_folder = -1;
char temporary_name[32];

extern "C" void remove_temporary_and_die(int signal_number) {
    if (temporary_folder >= 0) ::unlinkat(temporary_folder, temporary_name, 0);
    ::raise(signal_number);  // the handler was reset to the default, which ends the process
}

// Signals whose default action ends the process and that a handler may catch.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS, SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGSYS, SIGPROF, SIGVTALRM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
};

void catch_signal(int signal_number) {
    struct sigaction current {};
    // A signal ignored when the run started (as nohup and background jobs arrange) stays so.
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_die;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

void remove_temporary_on_every_ending_signal() {
    for (const int signal_number : ending_signals) catch_signal(signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        catch_signal(signal_number);
    }
#endif
}

}  // namespace

SignalsHeld::SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

void hold_signals_until_exit() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
}

// As temporary_name.h makes it, from a state seeded once. Making the file with O_EXCL
// settles any clash.
std::string temporary_file_name() {
    // One state a thread, which its address tells apart from another thread's.
    thread_local std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<std::uint64_t>(now.tv_nsec) ^
                 static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                 static_cast<std::uint64_t>(::getpid()) << 20 ^
                 reinterpret_cast<std::uintptr_t>(&state)) |
                1;
    }
    return kv2html::temporary_file_name<char>(state);
}

Descriptor make_temporary_file(int folder, mode_t mode, bool guarded, std::string& name) {
    if (guarded) remove_temporary_on_every_ending_signal();
    const SignalsHeld held;
    Descriptor file;
    std::optional<std::string> taken = take_temporary_name([&](const char* candidate) {
        file = Descriptor(
            ::openat(folder, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return static_cast<bool>(file);
    });
    if (!taken) return Descriptor();
    name = std::move(*taken);
    if (guarded) {
        std::memcpy(temporary_name, name.c_str(), name.size() + 1);
        temporary_folder = folder;
    }
    return file;
}

void name_given_away() { temporary_folder = -1; }

bool remove_temporary_file(int folder, std::string& name, bool guarded) {
    if (name.empty()) return true;
    const SignalsHeld held;
    const bool removed = ::unlinkat(folder, name.c_str(), 0) == 0;
    name.clear();
    if (guarded) temporary_folder = -1;
    return removed;
}

}  // namespace kv2html
