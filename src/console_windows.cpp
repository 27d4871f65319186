#include "console_windows.h"

#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "text_windows.h"

// ntdll's own, which mingw-w64's headers leave undeclared.
extern "C" NTSTATUS NTAPI NtTerminateProcess(HANDLE process, NTSTATUS status);

namespace kv2html::windows {
namespace {

// Windows runs console handlers on a thread of its own, and the run shares no variable with
// it: whether an event ends the run at once or waits is which handler is installed, and that
// one waited is told by a kernel event object, made before any handler can set it.
HANDLE event_came() {
    static const HANDLE came = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return came;
}

// Ends the run as ExitProcess would, less the DLLs' farewells, which take locks that the
// threads ended first may hold (under Wine both ExitProcess and TerminateProcess called from
// a handler's thread now and then hung the process): the other threads end, then this one.
// The system closes the handles, and so removes a temporary file.
[[noreturn]] void end_interrupted() {
    ::NtTerminateProcess(nullptr, static_cast<NTSTATUS>(interrupted_status));
    ::NtTerminateProcess(::GetCurrentProcess(), static_cast<NTSTATUS>(interrupted_status));
    ::ExitProcess(interrupted_status);  // not reached
}

BOOL WINAPI end_run(DWORD) { end_interrupted(); }

// While events are held, they wait. A closing console ends the process once its handlers
// return, whatever they say: this one keeps it waiting, as long as the system allows, for the
// page to be in place and the run to exit.
BOOL WINAPI hold_event(DWORD event) {
    ::SetEvent(event_came());
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        ::Sleep(INFINITE);
    }
    return TRUE;
}

// Console events end the run from its first instant: the handler is installed as the
// program's image is set up, before the C runtime and main, by a TLS callback, which the
// loader calls once the system's DLLs are ready. Installed at the start of main, it missed
// about one Ctrl-C in seven sent in the first 300 ms under Wine, which then ended with 0.
void NTAPI end_run_from_the_start(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_PROCESS_ATTACH) return;
    event_came();  // made now, while no handler waits for it
    ::SetConsoleCtrlHandler(end_run, TRUE);
}

// The loader calls the callbacks listed in the .CRT$XL? sections, in their names' order.
extern "C"
    [[gnu::section(".CRT$XLB"), gnu::used]] const PIMAGE_TLS_CALLBACK kv2html_console_events =
        end_run_from_the_start;

}  // namespace

bool hold_console_events() {
    if (!event_came()) return false;
    ::SetConsoleCtrlHandler(hold_event, TRUE);
    ::SetConsoleCtrlHandler(end_run, FALSE);
    return true;
}

ConsoleEventsHeld::~ConsoleEventsHeld() {
    if (!held_) return;
    // The handler called first is the one installed last: no event falls between the two.
    ::SetConsoleCtrlHandler(end_run, TRUE);
    ::SetConsoleCtrlHandler(hold_event, FALSE);
    if (::WaitForSingleObject(event_came(), 0) == WAIT_OBJECT_0) end_interrupted();
}

bool console_event_came() {
    return event_came() && ::WaitForSingleObject(event_came(), 0) == WAIT_OBJECT_0;
}

namespace {

// Writes text to the C runtime's descriptor fd, which stream buffers: a console takes
// characters, anything else bytes.
void write_to(int fd, FILE* stream, std::string_view text) {
    const auto console = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &mode)) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    std::wstring characters;
    for (const wchar_t c : to_utf16(text)) {
        if (c == L'\n') characters += L'\r';
        characters += c;
    }
    std::fflush(stream);
    DWORD written = 0;
    ::WriteConsoleW(console, characters.data(), static_cast<DWORD>(characters.size()), &written,
                    nullptr);
}

// The mode standard output's console had before is_console_output changed it.
DWORD console_output_mode = 0;

void restore_console_output_mode() {
    ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), console_output_mode);
}

}  // namespace

void write_message(std::string_view message) { write_to(2, stderr, message); }

void write_output(std::string_view text) {
    write_to(1, stdout, text);
    std::fflush(stdout);
}

bool is_console_output() {
    const HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    if (!::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    console_output_mode = mode;
    std::atexit(restore_console_output_mode);
    return true;
}

}  // namespace kv2html::windows
