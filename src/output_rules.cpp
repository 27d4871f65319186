#include "output_rules.h"

namespace kv2html {
namespace {

// Whether the page's bytes may lose what they are written over: a stream keeps nothing.
bool keeps_bytes(OutputKind kind) { return kind != OutputKind::fifo && kind != OutputKind::stream; }

// An open descriptor is written from where it stands, unless that writes over the source;
// appending to a plain file leaves the source whole.
OutputWay decide_descriptor(const OutputFacts& facts) {
    if (!facts.writable) return OutputWay::refuse;
    const bool over = facts.is_source && keeps_bytes(facts.kind) &&
                      !(facts.kind == OutputKind::regular && facts.appends);
    return over ? OutputWay::refuse : OutputWay::through_descriptor;
}

// A name that no file has yet takes a file of its own. A file put there meanwhile, such as
// another run's page, is replaced, as the later of two plain writes leaves its page. There is
// nothing to write into: whatever keeps the page from a name of its own fails the run.
OutputWay decide_new(const OutputFacts& facts) {
    if (!facts.folder_takes_new_file || facts.own_mount || facts.rename_forbidden ||
        facts.other_project) {
        return OutputWay::refuse;
    }
    // Without a file that has no name, or to replace a file by a rename, the page needs a
    // temporary name, which a folder that keeps names would keep.
    const bool needs_temporary_name = !facts.unnamed_files || facts.new_name_taken;
    if (needs_temporary_name && facts.folder_keeps_names) return OutputWay::refuse;
    return facts.new_name_taken ? OutputWay::replace : OutputWay::new_file;
}

// An existing plain file is replaced where the new file can be the old one to its users and
// take its place; where it cannot, the page goes into the old file, as a plain write would
// put it there. Never into the source, which would be lost: a source with other names is
// replaced under this one, and its other names keep the text.
OutputWay decide_existing(const OutputFacts& facts) {
    const bool keep_file = (facts.links > 1 && !facts.is_source) || facts.folder_keeps_names ||
                           !facts.folder_takes_new_file || !facts.metadata_carried ||
                           facts.own_mount || facts.rename_forbidden || facts.other_project;
    if (!keep_file) return OutputWay::replace;
    return facts.is_source ? OutputWay::refuse : OutputWay::write_into;
}

}  // namespace

bool may_open_existing(OutputKind kind, const SharedFolderFacts& shared,
                       const KernelGuards& guards) {
    if (kind == OutputKind::missing || !shared.sticky || shared.owned_by_caller ||
        shared.owned_by_folder_owner) {
        return true;
    }
    const bool guarded = kind == OutputKind::regular || kind == OutputKind::fifo;
    const int level = kind == OutputKind::regular ? guards.regular
                      : kind == OutputKind::fifo  ? guards.fifos
                                                  : 1;
    if (level == 0) return true;
    if (shared.others_write) return false;
    return !guarded || level < 2 || !shared.group_writes;
}

bool may_follow(const SharedFolderFacts& link, const KernelGuards& guards) {
    return guards.symlinks == 0 || !link.sticky || !link.others_write || link.owned_by_caller ||
           link.owned_by_folder_owner;
}

OutputWay decide_output(const OutputFacts& facts) {
    if (facts.descriptor) return decide_descriptor(facts);
    if (!may_open_existing(facts.kind, facts.shared, facts.guards)) return OutputWay::refuse;
    if (facts.kind != OutputKind::missing && !facts.writable) return OutputWay::refuse;
    // A caller that walked to the folder itself writes a plain file, or none.
    if (facts.only_plain_file && facts.kind != OutputKind::missing &&
        facts.kind != OutputKind::regular) {
        return OutputWay::refuse;
    }
    switch (facts.kind) {
        case OutputKind::missing: return decide_new(facts);
        case OutputKind::regular: return decide_existing(facts);
        case OutputKind::fifo:
        case OutputKind::stream: return OutputWay::through_descriptor;
        // A disk that is the source would be written over where it was read.
        case OutputKind::block_device:
            return facts.is_source ? OutputWay::refuse : OutputWay::through_descriptor;
        case OutputKind::other: return OutputWay::refuse;
    }
    return OutputWay::refuse;
}

}  // namespace kv2html
