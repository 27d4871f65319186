// A temporary file with a name, in the output's folder, for file systems that have no files
// without one; and the signals held while a page takes the output's place. A run that a
// signal ends removes the name first, from a handler that calls only what a signal handler
// may.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <string>

#include "descriptor.h"

namespace kv2html {

// Holds off every signal that can be held while it lives.
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld();

private:
    sigset_t before_;
};

// From the moment the page starts to replace the output to the exit, no signal stops the
// run: it either put its page in place or left the old output, and its status says which.
void hold_signals_until_exit();

// A fresh name for a temporary file: ".kv2html-" and six letters or digits.
std::string temporary_file_name();

// Tries make, which makes a file or a link by the name it is given, with fresh temporary
// names until one is free. Returns the name taken, or nothing with errno saying why.
template <typename Make>
std::optional<std::string> take_temporary_name(Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_file_name();
        if (make(name.c_str())) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Makes a new file with a temporary name in folder, open to read and write, with mode as a
// plain create makes it, and puts its name in name. Where guarded, every signal that would
// end the process removes the name first, until remove_temporary_file or name_given_away
// says it is gone; a caller that holds the signals itself has it unguarded. An empty
// descriptor with errno set if no file could be made.
Descriptor make_temporary_file(int folder, mode_t mode, bool guarded, std::string& name);

// The guarded temporary name took another's place (a rename): no signal removes it now.
void name_given_away();

// Removes the temporary name name in folder, if there is one, and empties it; false if it
// could not be removed.
bool remove_temporary_file(int folder, std::string& name, bool guarded);

}  // namespace kv2html
