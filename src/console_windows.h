// What the console does to a run on Windows, and what the run writes to it: console events
// (Ctrl-C, Ctrl-Break, a closing console) end the run as the system's own handler would, or
// wait while the page is put in place; messages reach a console as characters.
#pragma once

#include <string_view>

namespace kv2html::windows {

// From the run's first instant a console event ends it with 0xC000013A
// (STATUS_CONTROL_C_EXIT), the status the system's own handler gives and scripts read as an
// interrupt (Wine's own handler gives 0), unless hold_console_events is in force.

// From here on console events wait, to the end of the run; false if they cannot be told
// later, and so still end the run at once.
bool hold_console_events();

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

}  // namespace kv2html::windows
