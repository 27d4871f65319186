// What the console does to a run on Windows, and what the run writes to it: console events
// (Ctrl-C, Ctrl-Break, a closing console) end the run as the system's own handler would, or
// wait while the page is put in place; messages reach a console as characters.
#pragma once

#include <string_view>

namespace kv2html::windows {

// From the run's first instant a console event ends it with 0xC000013A
// (STATUS_CONTROL_C_EXIT), the status the system's own handler gives and scripts read as an
// interrupt (Wine's own handler gives 0), unless hold_console_events is in force.
inline constexpr unsigned interrupted_status = 0xC000013A;

// From here on console events wait, to the end of the run; false if they cannot be told
// later, and so still end the run at once.
bool hold_console_events();

// Whether a console event came while events were held: a run that holds them all the time
// (the site builder) asks, and stops whole. A closing console waits meanwhile, as long as the
// system lets it.
bool console_event_came();

// Holds console events off while it lives; one that came meanwhile then ends the run as it
// would have ended it at once.
class ConsoleEventsHeld {
public:
    ConsoleEventsHeld() : held_(hold_console_events()) {}
    ConsoleEventsHeld(const ConsoleEventsHeld&) = delete;
    ConsoleEventsHeld& operator=(const ConsoleEventsHeld&) = delete;
    ~ConsoleEventsHeld();

private:
    bool held_;
};

// Writes message, UTF-8, to standard error: to a console as UTF-16 characters, which it shows
// whatever its code page; to a file or a pipe as the bytes they are, each LF as CR LF.
void write_message(std::string_view message);

// Whether standard output is a console that takes a terminal's control sequences, as the
// consoles of Windows 10 and later do once asked to (here, until the run exits).
bool is_console_output();

// Writes text, UTF-8, to standard output as write_message writes to standard error.
void write_output(std::string_view text);

}  // namespace kv2html::windows
