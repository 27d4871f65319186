/*
 * Checks the rules that choose how an output is written against tables of made-up facts, with no
 * file opened and no system setting read. Each test fills an array of rows, which hold a
 * description, the input facts and the expected answer, and hands the facts to may_open_existing,
 * may_follow or decide_output. The first two tests loop over row types of their own, while the
 * others share WayRow and go through expect_ways. Some of the folder constants, and levels(), feed
 * both the guard tests and the decision tests, so changing one shifts expectations in several
 * tables.
 */
#include "output_rules.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace kv2html {
namespace {

using Kind = OutputKind;
using Way = OutputWay;

// Gives a way as text, so that a failed comparison in expect_ways prints words instead of a raw
// enum value. The views point at string literals, which outlive every caller.
std::string_view way_name(Way way) {
    switch (way) {
        case Way::refuse: return "refuse";
        case Way::through_descriptor: return "through_descriptor";
        case Way::new_file: return "new_file";
        case Way::replace: return "replace";
        case Way::write_into: return "write_into";
    }
    // Reached when the value matches no case. A new way needs a case above: two ways without one
    // would both read "?" and compare equal.
    return "?";
}

// Folders as users meet them, and whose the file in them is.
constexpr SharedFolderFacts tmp_others{
    .sticky = true, .others_write = true, .group_writes = true, .owned_by_caller = false};
// Leaves owned_by_caller at its default, and the rows that use this count on that default to mean
// the caller's own file.
constexpr SharedFolderFacts tmp_own{.sticky = true, .others_write = true, .group_writes = true};
// The file belongs to the folder's owner and not to the caller, so a row that opens or follows it
// shows that owned_by_folder_owner is enough by itself.
constexpr SharedFolderFacts tmp_folder_owners{.sticky = true,
                                              .others_write = true,
                                              .group_writes = true,
                                              .owned_by_caller = false,
                                              .owned_by_folder_owner = true};
// With others_write left out, this tells level 1 of a guard from level 2: a regular file here
// opens at regular 1 and is refused at regular 2.
constexpr SharedFolderFacts group_sticky_others{
    .sticky = true, .group_writes = true, .owned_by_caller = false};
// Has the sticky bit but no writers beyond the folder's owner, so even level 2 guards let the file
// open.
constexpr SharedFolderFacts sticky_closed_others{.sticky = true, .owned_by_caller = false};
// The reverse of the constant before: everyone may write but there is no sticky bit, and without
// it the guards do not apply.
constexpr SharedFolderFacts open_unsticky_others{
    .others_write = true, .group_writes = true, .owned_by_caller = false};

// Takes the levels by position, regular before fifos, so swapping two arguments still compiles but
// tests another guard. Rows about files and FIFOs can leave out symlinks, which then is 1.
constexpr KernelGuards levels(int regular, int fifos, int symlinks = 1) {
    return {.regular = regular, .fifos = fifos, .symlinks = symlinks};
}

// One call of may_open_existing: kind, shared and guards are its arguments in that order, and
// opened is the answer expected.
struct OpenRow {
    const char* name;
    Kind kind;
    SharedFolderFacts shared;
    KernelGuards guards;
    bool opened;
};

// A plain create of a file that exists, as the kernel allows it, at each level of each guard.
TEST(OutputRules, ExistingFilesOpenAsTheKernelOpensThemInSharedFolders) {
    // Many rows set the guard they are not about to the opposite level, to catch a mix-up of the
    // two. For another's regular file in /tmp, levels(0, 2) must open and levels(1, 0) must not; a
    // rule that read fifos for regular files would get both wrong.
    const OpenRow rows[] = {
        {"another's file in /tmp, regular 0", Kind::regular, tmp_others, levels(0, 2), true},
        {"another's file in /tmp, regular 1", Kind::regular, tmp_others, levels(1, 0), false},
        {"another's file in /tmp, regular 2", Kind::regular, tmp_others, levels(2, 0), false},
        {"another's file, group sticky, regular 0", Kind::regular, group_sticky_others,
         levels(0, 2), true},
        {"another's file, group sticky, regular 1", Kind::regular, group_sticky_others,
         levels(1, 2), true},
        {"another's file, group sticky, regular 2", Kind::regular, group_sticky_others,
         levels(2, 0), false},
        {"another's file, sticky, no one else writes", Kind::regular, sticky_closed_others,
         levels(2, 2), true},
        {"another's file, no sticky bit", Kind::regular, open_unsticky_others, levels(2, 2), true},
        {"the caller's own file in /tmp", Kind::regular, tmp_own, levels(2, 2), true},
        {"the folder owner's file in /tmp", Kind::regular, tmp_folder_owners, levels(2, 2), true},
        {"another's FIFO in /tmp, fifos 0", Kind::fifo, tmp_others, levels(2, 0), true},
        {"another's FIFO in /tmp, fifos 1", Kind::fifo, tmp_others, levels(0, 1), false},
        {"another's FIFO in /tmp, fifos 2", Kind::fifo, tmp_others, levels(0, 2), false},
        {"another's FIFO, group sticky, fifos 1", Kind::fifo, group_sticky_others, levels(2, 1),
         true},
        {"another's FIFO, group sticky, fifos 2", Kind::fifo, group_sticky_others, levels(0, 2),
         false},
        {"the caller's own FIFO in /tmp", Kind::fifo, tmp_own, levels(2, 2), true},
        // Devices and sockets have no level of their own: always guarded in /tmp, never where
        // only the group writes.
        {"another's device in /tmp, all levels 0", Kind::stream, tmp_others, levels(0, 0), false},
        {"another's device, group sticky", Kind::stream, group_sticky_others, levels(2, 2), true},
        {"a name nobody has", Kind::missing, tmp_others, levels(2, 2), true},
    };
    // EXPECT_EQ lets the loop go on after a failure, so one run reports every wrong row, and the
    // name tells which one it was.
    for (const OpenRow& row : rows) {
        EXPECT_EQ(may_open_existing(row.kind, row.shared, row.guards), row.opened) << row.name;
    }
}

// One call of may_follow. The facts in link describe the link itself and the folder that holds it,
// not the file it leads to.
struct LinkRow {
    const char* name;
    SharedFolderFacts link;
    KernelGuards guards;
    bool followed;
};

// The last link of a path, as the kernel follows it.
TEST(OutputRules, LinksAreFollowedAsTheKernelFollowsThem) {
    // A link is held back here when the folder is sticky, others may write to it, and the link
    // belongs to neither the caller nor the folder's owner. KernelGuards{} stands for a level that
    // could not be read and must count as guarded. The other two levels stay at 2, so the row with
    // symlinks 0 also shows that they have no say over links.
    const LinkRow rows[] = {
        {"another's link in /tmp, symlinks 1", tmp_others, levels(2, 2, 1), false},
        {"another's link in /tmp, symlinks 0", tmp_others, levels(2, 2, 0), true},
        {"another's link in /tmp, symlinks unread", tmp_others, KernelGuards{}, false},
        {"the caller's own link in root's /tmp", tmp_own, levels(2, 2, 1), true},
        {"the folder owner's link in /tmp", tmp_folder_owners, levels(2, 2, 1), true},
        {"another's link, group sticky", group_sticky_others, levels(2, 2, 1), true},
        {"another's link, no sticky bit", open_unsticky_others, levels(2, 2, 1), true},
    };
    for (const LinkRow& row : rows) {
        EXPECT_EQ(may_follow(row.link, row.guards), row.followed) << row.name;
    }
}

// One call of decide_output. A row names just the facts that matter to it and the rest keep the
// defaults of OutputFacts, so changing a default there changes what many rows test. Designated
// initializers must follow the order in which the members are declared.
struct WayRow {
    const char* name;
    OutputFacts facts;
    Way way;
};

// Takes a range of pointers because the tables differ in length, with end one past the last row.
// Failures are reported at the line below whichever test called, so the row's name is what leads
// back to the table.
void expect_ways(const WayRow* begin, const WayRow* end) {
    for (const WayRow* row = begin; row != end; ++row) {
        EXPECT_EQ(way_name(decide_output(row->facts)), way_name(row->way)) << row->name;
    }
}

// Standard output and names of the process's own descriptors: written where they stand.
TEST(OutputRules, DescriptorsAreWrittenWhereTheyStandUnlessOverTheSource) {
    // What counts for the source is whether writing could destroy text still to be read. A regular
    // file is refused from its start but allowed when appending, a block device is refused even
    // with appends set, and streams and FIFOs pass because they keep no contents to overwrite.
    const WayRow rows[] = {
        {"a terminal", {.kind = Kind::stream, .descriptor = true}, Way::through_descriptor},
        {"another file", {.kind = Kind::regular, .descriptor = true}, Way::through_descriptor},
        {"open only to read",
         {.kind = Kind::stream, .descriptor = true, .writable = false},
         Way::refuse},
        {"the source, from its start",
         {.kind = Kind::regular, .descriptor = true, .is_source = true},
         Way::refuse},
        {"the source opened to append",
         {.kind = Kind::regular, .descriptor = true, .appends = true, .is_source = true},
         Way::through_descriptor},
        {"/dev/null, also the source",
         {.kind = Kind::stream, .descriptor = true, .is_source = true},
         Way::through_descriptor},
        {"a pipe, also the source",
         {.kind = Kind::fifo, .descriptor = true, .is_source = true},
         Way::through_descriptor},
        {"the source's disk",
         {.kind = Kind::block_device, .descriptor = true, .appends = true, .is_source = true},
         Way::refuse},
        {"another disk", {.kind = Kind::block_device, .descriptor = true}, Way::through_descriptor},
    };
    expect_ways(std::begin(rows), std::end(rows));
}

// A name that no file has yet.
TEST(OutputRules, NewNamesTakeAFileOfTheirOwn) {
    // Either unnamed_files = false or folder_keeps_names = true alone still gives new_file;
    // together they refuse, since a temporary file with a name could not be renamed or removed in
    // such a folder. Once new_name_taken is set the page has to replace the newcomer, and whatever
    // bars a replacement leads to refuse, not to write_into as it does for a file found at the
    // start.
    const WayRow rows[] = {
        {"a new name", {}, Way::new_file},
        {"no file without a name", {.unnamed_files = false}, Way::new_file},
        {"an append-only folder", {.folder_keeps_names = true}, Way::new_file},
        {"an append-only folder, no file without a name",
         {.folder_keeps_names = true, .unnamed_files = false},
         Way::refuse},
        {"the folder takes no new file", {.folder_takes_new_file = false}, Way::refuse},
        {"the name taken meanwhile", {.new_name_taken = true}, Way::replace},
        {"the name taken meanwhile, append-only folder",
         {.folder_keeps_names = true, .new_name_taken = true},
         Way::refuse},
        {"the name taken by a mount meanwhile",
         {.new_name_taken = true, .own_mount = true},
         Way::refuse},
        {"the name taken by another's file in a sticky folder",
         {.new_name_taken = true, .rename_forbidden = true},
         Way::refuse},
        {"the name taken, another quota project",
         {.new_name_taken = true, .other_project = true},
         Way::refuse},
    };
    expect_ways(std::begin(rows), std::end(rows));
}

// An existing plain file: replaced where the new file can be it to its users, written into
// where not, never written into where it is the source.
TEST(OutputRules, PlainFilesAreReplacedOrWrittenIntoButNeverTheSource) {
    // Rows come largely in pairs, with and without is_source: what bars a replacement gives
    // write_into for another file and refuse for the source. Extra names go the other way for the
    // source: links = 2 on another file gives write_into to keep the names together, while the
    // source with links = 3 is still replaced. A guard that forbids opening the file refuses it
    // even when nothing bars replacing it, as levels(1, 2) in /tmp shows.
    const WayRow rows[] = {
        {"a file", {.kind = Kind::regular}, Way::replace},
        {"the source", {.kind = Kind::regular, .is_source = true}, Way::replace},
        {"a file with two names", {.kind = Kind::regular, .links = 2}, Way::write_into},
        {"the source with three names",
         {.kind = Kind::regular, .is_source = true, .links = 3},
         Way::replace},
        {"a file that may not be written", {.kind = Kind::regular, .writable = false}, Way::refuse},
        {"an append-only folder",
         {.kind = Kind::regular, .folder_keeps_names = true},
         Way::write_into},
        {"the source in an append-only folder",
         {.kind = Kind::regular, .is_source = true, .folder_keeps_names = true},
         Way::refuse},
        {"the folder takes no new file",
         {.kind = Kind::regular, .folder_takes_new_file = false},
         Way::write_into},
        {"the source, the folder takes no new file",
         {.kind = Kind::regular, .is_source = true, .folder_takes_new_file = false},
         Way::refuse},
        {"metadata not carried",
         {.kind = Kind::regular, .metadata_carried = false},
         Way::write_into},
        {"the source, metadata not carried",
         {.kind = Kind::regular, .is_source = true, .metadata_carried = false},
         Way::refuse},
        {"a mount of its own", {.kind = Kind::regular, .own_mount = true}, Way::write_into},
        {"the source, a mount of its own",
         {.kind = Kind::regular, .is_source = true, .own_mount = true},
         Way::refuse},
        {"another's file in a sticky folder, replace refused",
         {.kind = Kind::regular, .rename_forbidden = true},
         Way::write_into},
        {"another quota project", {.kind = Kind::regular, .other_project = true}, Way::write_into},
        {"a name taken meanwhile says nothing of a file found",
         {.kind = Kind::regular, .new_name_taken = true},
         Way::replace},
        {"another's file in /tmp, regular 1",
         {.kind = Kind::regular, .shared = tmp_others, .guards = levels(1, 2)},
         Way::refuse},
        {"another's file in /tmp, regular 0",
         {.kind = Kind::regular, .shared = tmp_others, .guards = levels(0, 2)},
         Way::replace},
        {"another's file, group sticky, regular 2",
         {.kind = Kind::regular, .shared = group_sticky_others, .guards = levels(2, 0)},
         Way::refuse},
        {"another's file, group sticky, regular 1, replace refused",
         {.kind = Kind::regular,
          .shared = group_sticky_others,
          .guards = levels(1, 2),
          .rename_forbidden = true},
         Way::write_into},
    };
    expect_ways(std::begin(rows), std::end(rows));
}

// Anything else a name leads to.
TEST(OutputRules, StreamsAndDevicesAreWrittenDirectlyUnlessTheyKeepTheSource) {
    // These rows leave descriptor unset, so through_descriptor is also the way for a FIFO or
    // device reached by name. The guards still come in: another's FIFO in /tmp is refused at
    // levels(0, 1) and written at levels(2, 0), where just the regular guard is up.
    const WayRow rows[] = {
        {"/dev/null", {.kind = Kind::stream}, Way::through_descriptor},
        {"/dev/null, also the source",
         {.kind = Kind::stream, .is_source = true},
         Way::through_descriptor},
        {"a FIFO", {.kind = Kind::fifo}, Way::through_descriptor},
        {"another's FIFO in /tmp, fifos 1",
         {.kind = Kind::fifo, .shared = tmp_others, .guards = levels(0, 1)},
         Way::refuse},
        {"another's FIFO in /tmp, fifos 0",
         {.kind = Kind::fifo, .shared = tmp_others, .guards = levels(2, 0)},
         Way::through_descriptor},
        {"a disk", {.kind = Kind::block_device}, Way::through_descriptor},
        {"the source's disk", {.kind = Kind::block_device, .is_source = true}, Way::refuse},
        {"a folder", {.kind = Kind::other}, Way::refuse},
        {"a device that may not be written",
         {.kind = Kind::stream, .writable = false},
         Way::refuse},
    };
    expect_ways(std::begin(rows), std::end(rows));
}

// A caller that walked to the folder itself (the site builder) writes a plain file or none.
TEST(OutputRules, WalkedToFoldersTakeOnlyPlainFiles) {
    // For a FIFO and a stream, only_plain_file turns the through_descriptor of the test before
    // into refuse. Regular files and new names keep their usual ways, including write_into for a
    // file with two names.
    const WayRow rows[] = {
        {"a new name", {.only_plain_file = true}, Way::new_file},
        {"a file", {.kind = Kind::regular, .only_plain_file = true}, Way::replace},
        {"a file with two names",
         {.kind = Kind::regular, .only_plain_file = true, .links = 2},
         Way::write_into},
        {"a FIFO", {.kind = Kind::fifo, .only_plain_file = true}, Way::refuse},
        {"a device", {.kind = Kind::stream, .only_plain_file = true}, Way::refuse},
        {"a link or a folder", {.kind = Kind::other, .only_plain_file = true}, Way::refuse},
    };
    expect_ways(std::begin(rows), std::end(rows));
}

// Windows: a page is a temporary file with a name, marked for deletion, and no folder keeps
// names; the facts it has lead to the same ways.
TEST(OutputRules, WindowsDecidesAlike) {
    // With folder_keeps_names left at its default, unnamed_files = false changes none of these
    // outcomes: a new name still gives new_file and the source is still replaced. The last two
    // rows leave unnamed_files out, as their answers come from writable and from appending to a
    // descriptor.
    const WayRow rows[] = {
        {"a new name", {.unnamed_files = false}, Way::new_file},
        {"NUL, the console, a pipe",
         {.kind = Kind::stream, .unnamed_files = false},
         Way::through_descriptor},
        {"the source named as its output",
         {.kind = Kind::regular, .is_source = true, .unnamed_files = false},
         Way::replace},
        {"a file with two names (nNumberOfLinks 2)",
         {.kind = Kind::regular, .links = 2, .unnamed_files = false},
         Way::write_into},
        {"the folder takes no new file",
         {.kind = Kind::regular, .unnamed_files = false, .folder_takes_new_file = false},
         Way::write_into},
        {"the source, the folder takes no new file",
         {.kind = Kind::regular,
          .is_source = true,
          .unnamed_files = false,
          .folder_takes_new_file = false},
         Way::refuse},
        {"a read-only file in a walked-to folder",
         {.kind = Kind::regular, .writable = false, .only_plain_file = true},
         Way::refuse},
        {"standard output that is the source, at its end",
         {.kind = Kind::regular, .descriptor = true, .appends = true, .is_source = true},
         Way::through_descriptor},
    };
    expect_ways(std::begin(rows), std::end(rows));
}

}  // namespace
}  // namespace kv2html
