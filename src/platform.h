// The few calls that only some systems have, each behind a function with a plain POSIX
// fallback. Building with KV2HTML_POSIX_ONLY takes the fallbacks everywhere, so that the
// path other systems get can be tested on Linux too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kv2html::platform {

// A source over 2 GiB is read, and a page copied, on 32-bit systems too, and an inode number
// is not cut short: the build asks for 64-bit file offsets (_FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "files need 64-bit offsets and inodes");

// A descriptor for the folder at path (relative to the folder dir), good for the *at calls
// and nothing else; -1 with errno set if it cannot be had.
int open_folder(int dir, const char* path);

// The text of the link name in folder dir, with the link's own status in info, both taken
// from the one link even if the name is meanwhile given to another; nothing with errno set.
std::optional<std::string> read_link(int dir, const char* name, struct stat& info);

// Whether folder dir is on a file system of the process table (/proc), whose links are
// doors to open files rather than text.
bool on_process_file_system(int dir);

// Whether names made in folder dir cannot be removed again (an append-only or immutable
// folder); false where the system cannot tell.
bool folder_keeps_names(int dir);

// A new file in folder dir that has no name, open for reading and writing, made with mode
// as a plain create would make it; -1 with errno set. Where the system or the file system
// has no unnamed files, errno is EOPNOTSUPP.
int open_unnamed_file(int dir, mode_t mode);

// Gives the unnamed file fd the name name in folder dir; false with errno set (EEXIST if
// the name is taken).
bool name_unnamed_file(int fd, int dir, const char* name);

// Opens the file name in folder dir with flags as a plain open would, waiting as it waits
// for a lease on the file to be let go, but only while the name still leads to the regular
// file known: nothing put in its place meanwhile (a FIFO) can make the open wait. -1 with
// errno set; EOPNOTSUPP where the system cannot open a file so.
int open_known_file(int dir, const char* name, int flags, const struct stat& known);

// Copies the bytes of from, from its start to its end, to the current offset of to; the
// offset of from may move.
bool copy_file_bytes(int from, int to);

// Gives to the extended attributes of from (its access ACL among them) and takes from to any
// it has that from lacks; false, with to half done, if one cannot be read, set or removed.
// True where the system has none.
bool copy_extended_attributes(int from, int to);

// Gives to the file flags of from that a plain write keeps (no dump, no atime, synchronous,
// no copy-on-write, compression...), and its project ID and extent size hints (XFS); false if
// they cannot be read or set. True where the system or the file system has none.
bool copy_file_flags(int from, int to);

// A file in memory, open for reading and writing, that no name leads to; -1 with errno set.
int open_memory_file();

// What reserving room in a file came to.
enum class Room {
    reserved,     // the blocks are the file's, so writing that many bytes needs no more
    no_room,      // the file system is full, or the user's quota is
    not_offered,  // the system or the file system cannot reserve room
    failed,       // any other failure
};

// Reserves the room for length bytes from the start of fd without changing its length.
Room reserve_room(int fd, off_t length);

// Asks for the size bytes at bytes to be held in huge pages; a hint the system may ignore.
void hint_huge_pages(void* bytes, std::size_t size);

}  // namespace kv2html::platform
