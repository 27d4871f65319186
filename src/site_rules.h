// The rules of a site: which files are sources, where each source's copy, page and index go,
// what a page is titled and linked as, and what a run must make, keep or remove. Pure
// functions over facts that a front end gathers: nothing here touches a file, so the site
// builder and the browser page share every rule, and the tests hold them as tables.
//
// Paths here are relative to the site's top folder (or, without a site folder, to the source
// folder), with "/" between folders and no "." or ".." in them; "" is the top folder itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv2html::site {

inline constexpr std::string_view source_suffix = ".kv";
inline constexpr std::string_view page_suffix = ".html";
inline constexpr std::string_view index_name = "index.html";
// The site's record of what it made, in its top folder; never a source, never published.
inline constexpr std::string_view record_name = ".kv2html-site";
// What the make recipe kept in a site it made: a site holding it is taken over.
inline constexpr std::string_view recipe_settings_name = ".kv2html-settings";

// Whether a file of this name is a source: its name ends in ".kv", exactly, on every system
// (".kv" alone too, "A.KV" not). Hidden files are sources like any other.
bool is_source_name(std::string_view name);

// The last component of path.
std::string_view base_name(std::string_view path);

// The folder of path, "" for a path in the top folder.
std::string_view folder_of(std::string_view path);

// What a page is made with, as if by "kv2html -TABS ARGUMENT" in its folder: the source's bare
// name, or ./name for a name starting with "-", which would be taken for an option. It is the
// page's title, heading and (escaped) link.
std::string page_title(std::string_view source_path);

// The path of the index page of folder.
std::string index_path(std::string_view folder);

// The page's path: the source's (or the copy's) with ".html" added.
std::string page_path(std::string_view source_path);

// The copy with CR LF line ends: each line without the one CR that ended it, then CR LF; a
// last line without a line end gets one. A line comment runs to a carriage return, so a source
// with bare line feeds needs this to show as its author meant.
std::string crlf_copy(std::string_view bytes);

// What a tab becomes, as the program's -N option sets it: 0 keeps it, n > 0 gives n spaces,
// below 0 removes it. The site's choices are 1 to 9, keep and remove.
std::optional<int> parse_tabs(std::string_view value);
std::string tabs_name(int tabsize);

// A 64-bit hash of bytes, the same on every system; what the record compares contents by.
std::uint64_t content_hash(std::string_view bytes);

// Everything that makes two runs make different pages from the same sources.
struct Settings {
    std::uint64_t program = 0;  // content_hash of the program that makes the pages
    int tabsize = 4;
    bool crlf = false;
    bool site = true;  // copies and index pages in a site folder, or pages beside the sources
    bool operator==(const Settings&) const = default;
};

// A file's size and time of last change, in nanoseconds since 1970.
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t time = 0;
    bool operator==(const Stamp&) const = default;
};

// A source whose copy and page the site made, and what it made them from.
struct MadeSource {
    std::string path;      // the source's path
    bool pending = false;  // being made, or its making failed: remade by the next run
    Stamp source;
    std::uint64_t hash = 0;     // content_hash of the source
    std::optional<Stamp> copy;  // nothing without a site folder
    Stamp page;
};

struct MadeIndex {
    std::string folder;
    std::uint64_t hash = 0;  // content_hash of the index page
    Stamp page;
};

// What the site made, as it keeps it in record_name: relative paths only, nothing of the
// machine it was made on.
struct Record {
    Settings settings;
    std::vector<MadeSource> sources;  // in the order of their paths
    std::vector<MadeIndex> indexes;   // in the order of their folders
};

std::string write_record(const Record& record);
// Nothing if text is no record this program wrote.
std::optional<Record> read_record(std::string_view text);

// The index page of folder: links to the folder above (below the top), to each subfolder's
// index and to each page, in the order given; titled by the folder's path within the site.
struct Listing {
    std::vector<std::string> folders;  // names of subfolders that hold pages
    std::vector<std::string> sources;  // names of the sources whose pages are in the folder
};
std::string index_page(std::string_view folder, const Listing& listing);

// What is at a path now.
enum class Kind { missing, file, folder, other };
struct Existing {
    Kind kind = Kind::missing;
    Stamp stamp;  // for a file
};

// The facts a run is decided from.
struct Facts {
    Settings settings;
    bool fold_case = false;  // names that differ in letter case only are one name
    bool adopt = false;      // the recipe's settings file is there: its files are taken over
    bool force = false;      // every page and index made again, changed or not
    std::optional<Record> record;
    std::vector<std::pair<std::string, Stamp>> sources;  // found, in the order of their paths
    // Folders and files of the source tree that could not be looked at: what the site made
    // from sources there stays as it is ("" for the whole tree).
    std::vector<std::string> unknown;
    std::map<std::string, Existing> existing;  // what is at each path of needed_paths now
};

// Every path whose state the decision reads: each source's copy and page, every index the
// sources call for, and everything the record names.
std::vector<std::string> needed_paths(const Facts& facts);

enum class Step {
    keep,           // the copy and page are as the sources and settings make them
    make,           // copy (with a site folder) and page to be made
    check_content,  // the source's stamp is as recorded, but it may have changed within the
                    // same tick: make if its content_hash differs from the record's
    leave_out,      // cannot be made: reason says why
};

struct SourceStep {
    std::string path;
    Step step = Step::make;
    std::string reason;                // for leave_out
    const MadeSource* made = nullptr;  // the record's entry, if any
};

struct IndexStep {
    std::string folder;
    Step step = Step::make;  // keep, make or leave_out
    std::string reason;
    std::string page;
    std::uint64_t hash = 0;
    const MadeIndex* made = nullptr;
};

struct Plan {
    std::vector<SourceStep> sources;  // one per source found, in their order
    std::vector<IndexStep> indexes;   // one per folder that holds pages, in their order
    std::vector<std::string> remove;  // files the site made that it needs no longer
    std::vector<std::string> prune;   // folders to remove if that leaves them empty, deepest
                                      // first
    bool remove_recipe_settings = false;
};

// Decides a run. facts.existing must hold every path needed_paths names.
Plan plan_run(const Facts& facts);

// Whether the source at path lies in (or is) something of facts.unknown.
bool is_unknown(const Facts& facts, std::string_view path);

// The record to keep while the plan is carried out: what is kept, what is being made
// (pending), and what is still to be removed, so that a run that is stopped leaves a site the
// next run can complete.
Record record_during(const Facts& facts, const Plan& plan);

}  // namespace kv2html::site
