// The output named on the command line, or standard output: decided on open descriptors and
// written through the same descriptors, so that no name is looked up twice and a failed or
// interrupted run leaves every file as it was.
#pragma once

#ifdef _WIN32
#include "handle_windows.h"
#else
#include <sys/stat.h>
#endif

#include <optional>
#include <string>

#include "output_rules.h"
#include "source_file.h"
#include "standard_descriptors.h"

#ifndef _WIN32
#include "descriptor.h"
#endif

namespace kv2html {

// Why an output failed, which decides what the front end says.
enum class OutputFailure {
    none,
    open,   // refused before any work, as a plain open would refuse it
    write,  // no room, or the page could not be written or put in place
#ifdef _WIN32
    kept,  // the old file went, but the page could not take its name: it is at kept_page()
#endif
    unflushed,  // the page took the name, but the folder could not be flushed to the disk
};

// How each kind of output is written (the manual tells it in full):
// - a name that does not exist yet: into a new file without a name in its folder, which takes
//   the name once the whole page is there;
// - an existing regular file: the same, the new file replacing the old one, where it can be
//   the same file to its users: its owner, group, mode, ACL, extended attributes and file
//   flags all carried over. Where they cannot be (another user's file, a user who may not
//   set them), the file has more than one name, or the folder takes no new file or keeps
//   every name made in it, the page is held in memory and written into the existing file
//   once room for it is reserved, as a plain write would; never into the source;
// - a name for one of the process's open descriptors (/dev/stdout, /dev/fd/N,
//   /proc/self/fd/N, however spelt) and standard output: through that descriptor, from where
//   it stands, unless that writes over the source;
// - anything else (/dev/null, a FIFO, a terminal, a device): opened and written directly,
//   unless it is the source.
// Links are followed by hand, with the refusals the kernel applies in shared sticky folders.
class OutputFile {
public:
    // Who keeps signals from ending the run while a page takes the output's place: the
    // output itself, which holds them from then until the process exits, or a caller that
    // holds them all the time, as the site builder does, taking them when it chooses.
    enum class Signals { held_to_exit, held_by_caller };

    explicit OutputFile(ClosedStandardDescriptors closed, Signals signals = Signals::held_to_exit)
        : closed_(closed), signals_(signals) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // a page not put in place goes with its file

    // Opens the output named path, for a page made from source.
    OutputFailure open(const char* path, const FileIdentity& source);

    // Opens the file name in the open folder folder, for a page (or a copy) made from source:
    // for a caller that walked to the folder itself. No link is followed, not even at name:
    // only a plain file there, or none, is written.
#ifdef _WIN32
    OutputFailure open_in(HANDLE folder, std::wstring name, const FileIdentity& source);
#else
    OutputFailure open_in(int folder, std::string name, const FileIdentity& source);
#endif

    // Takes standard output for the page made from source.
    OutputFailure open_standard_output(const FileIdentity& source);

    // Where the page is to be written.
    int fd() const { return fd_; }

    // Puts the written page in place and closes what was opened.
    OutputFailure commit();

#ifdef _WIN32
    // Where the page was left when commit failed with OutputFailure::kept.
    const std::string& kept_page() const { return kept_page_; }
#endif

private:
#ifdef _WIN32
    std::string kept_page_;
    // How Windows writes it (output_file_windows.cpp): into a temporary file in the output's
    // folder that the system deletes however the run ends, until commit puts it in place.
    OutputFailure start_page(const std::wstring& folder, unsigned long* refused = nullptr);
    OutputFailure put_page_in_place();
    OutputFailure write_into_existing();

    ClosedStandardDescriptors closed_;
    Signals signals_;
    int fd_ = -1;                   // where the page goes: the temporary file, a device or stdout
    bool owns_fd_ = false;          // fd_ was opened here and is closed by commit
    std::wstring target_;           // the file the page is to become, links followed
    bool replaces_ = false;         // target_ exists and is replaced
    std::wstring temporary_;        // the temporary file's path, while it has one
    windows::Handle folder_;        // open_in's folder: target_ and temporary_ are names in it
    windows::Handle written_into_;  // target_, where its folder takes no new file
#else
    // Each step of open and commit that can learn a fact the way depends on gives nothing
    // when it did: the way is decided again, with that fact, and its own step taken.
    using Step = std::optional<OutputFailure>;

    OutputFailure open_descriptor(int fd, const FileIdentity& source);
    OutputFailure open_existing(const struct stat& checked, const FileIdentity& source);
    OutputFailure begin();
    Step start_page();
    Step hold_page();
    bool carry_metadata(const struct stat& replaced);
    Step carry_changes();
    Step name_new_page();
    Step replace_with_page();
    Step give_page_the_name();
    bool move_page_to_memory();
    OutputFailure write_into();
    bool remove_temporary_file();
    const KernelGuards& guards();

    ClosedStandardDescriptors closed_;
    Signals signals_;
    OutputFacts facts_;  // what the way is decided from
    OutputWay way_ = OutputWay::through_descriptor;
    std::optional<KernelGuards> guards_;  // read once, where a shared folder asks for them
    int fd_ = -1;             // where the page goes: page_, existing_ or a caller's descriptor
    Descriptor folder_;       // the folder that holds the output's name
    std::string name_;        // the output's name in folder_
    Descriptor existing_;     // the output as it was, open for writing, if it exists
    struct stat carried_ {};  // existing_ as it was when the page took its metadata
    Descriptor page_;         // the page: a new file, or in memory to be written into existing_
    std::string temporary_;   // page_'s name in folder_ while it has one
#endif
};

}  // namespace kv2html
