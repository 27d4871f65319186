// Which way the page goes to its output, decided from facts about the output alone: what it
// is, whose it is, where it lies and what the system there allows. The file layers of every
// system gather the facts on what they hold open and act on the decision; the rules themselves
// touch nothing, so that each can be tried as a row of facts in, a way out.
#pragma once

#include <cstdint>

namespace kv2html {

// What the output is, as found when it was opened.
enum class OutputKind {
    missing,       // no file has the name yet
    regular,       // a plain file
    fifo,          // a named pipe
    stream,        // a terminal, /dev/null or another character device, a socket, a console
    block_device,  // a disk, which keeps what is written over it
    other,         // a folder, a link where none may be followed, anything else
};

// How far the kernel guards sticky folders that others may write (fs.protected_regular,
// fs.protected_fifos, fs.protected_symlinks): 0 not at all, 1 folders everyone may write, 2
// those the group may write too (links know only 0 and 1; any level above 0 guards them). A
// level that cannot be read counts as 2, the strictest.
struct KernelGuards {
    int regular = 2;
    int fifos = 2;
    int symlinks = 2;
};

// The folder that holds a name and the owner of the file under it, as the kernel looks at
// them in a shared folder.
struct SharedFolderFacts {
    bool sticky = false;                 // only a file's owner may remove or rename it there
    bool others_write = false;           // everyone may make files in the folder
    bool group_writes = false;           // the folder's group may
    bool owned_by_caller = true;         // the file (or link) is the caller's own
    bool owned_by_folder_owner = false;  // ... or belongs to whom the folder belongs
};

// Everything the way of writing depends on. The first group is known when the output is
// opened; the last is learned only by trying, and each names the one situation in which a
// step that failed leads to another way rather than to failure.
struct OutputFacts {
    OutputKind kind = OutputKind::missing;
    bool descriptor = false;       // one of the process's open descriptors, written where it stands
    bool writable = true;          // a descriptor open for writing; a file that may be written
    bool appends = false;          // every write lands past the file's bytes (opened to append)
    bool is_source = false;        // the file (or the disk) the page is made from
    bool only_plain_file = false;  // a caller that walked to the folder: a plain file or none
    std::uint64_t links = 1;       // how many names the file has
    bool folder_keeps_names = false;  // append-only or immutable: no name made there goes
    bool unnamed_files = true;        // the folder's file system makes files without a name
    SharedFolderFacts shared{};
    KernelGuards guards{};

    // Learned while the page is made or put in place.
    bool folder_takes_new_file = true;  // false: the folder refused one (no leave, read-only)
    bool metadata_carried = true;       // false: the page cannot be the old file to its users
    bool new_name_taken = false;        // a file took the new output's name meanwhile
    bool own_mount = false;             // the file is a mount point, which no rename replaces
    bool rename_forbidden = false;      // another's file in a sticky folder: only they replace it
    bool other_project = false;         // the folder's quota project takes no file of another
};

// How the page is written.
enum class OutputWay {
    refuse,              // not at all: the output stays as it is
    through_descriptor,  // as it is made, to the descriptor, stream or device opened
    new_file,            // into a file of its own that takes the name once the page is whole
    replace,             // the same, the new file taking the place of the file found
    write_into,          // held until whole, then written into the file found, as a plain
                         // write would put it there
};

// Whether a plain create would open the existing file, as the kernel decides in a sticky
// folder: another user's file (neither the caller's nor the folder owner's) is refused where
// everyone may write the folder, and at level 2 where its group may; regular files and FIFOs
// only as far as their levels say, files of every other kind always.
bool may_open_existing(OutputKind kind, const SharedFolderFacts& shared,
                       const KernelGuards& guards);

// Whether a link may be followed, as the kernel decides for the last link of a path: in a
// sticky folder everyone may write, only a link of the caller's own or of the folder's owner,
// so that no one points another user's run at a file of their choosing.
bool may_follow(const SharedFolderFacts& link, const KernelGuards& guards);

// The way of writing the output the facts describe.
OutputWay decide_output(const OutputFacts& facts);

}  // namespace kv2html
