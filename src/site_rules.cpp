/*
 * Decides what a run has to do, working only on values: nothing here reads or writes a file.
 * read_record turns the stored text into a Record, or into nothing if any part of it is off, and
 * write_record is its counterpart. needed_paths lists the paths whose state plan_run looks up in
 * facts.existing. plan_run weighs sources, record and existing files into steps, removals and
 * folders to prune, and record_during derives from that plan the record that holds while it is
 * carried out. The plan points into facts.record, so the facts must outlive it.
 */
#include "site_rules.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <set>

#include "escaping.h"

namespace kv2html::site {
namespace {

// ASCII letters in lower case: what a system that folds case takes a name as.
std::string folded(std::string_view path, bool fold) {
    std::string key(path);
    if (fold) {
        for (char& c : key) {
            // Only A to Z change, so "Docs/A.kv" becomes "docs/a.kv", while the bytes of a
            // non-ASCII letter stay as they are and its two cases remain different keys.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

// The folders path lies in, outermost first, the top folder left out.
std::vector<std::string_view> folders_above(std::string_view path) {
    // "a/b/c.kv" gives "a", then "a/b"; a path without a slash gives nothing. The views point into
    // path, which must outlive them.
    std::vector<std::string_view> folders;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        folders.push_back(path.substr(0, slash));
    }
    return folders;
}

// The paths a site needs, each a file or a folder, with who needs it; a path that folds to
// one already taken otherwise is refused.
class Claims {
public:
    explicit Claims(bool fold) : fold_(fold) {}

    // Nothing if path may be had as a file (or a folder) for owner; else who holds it.
    std::optional<std::string> conflict(std::string_view path, bool folder) const {
        const auto found = claims_.find(folded(path, fold_));
        if (found == claims_.end()) return std::nullopt;
        const Claim& claim = found->second;
        // Many sources share a folder, so a second claim on it is fine, but only in the same
        // spelling: with folding on, "Docs" and "docs" meet under one key and the later one is in
        // conflict. A file is never shared, not even under the same path.
        if (claim.folder && folder && claim.path == path) return std::nullopt;
        return claim.owner;
    }

    void claim(std::string_view path, bool folder, std::string_view owner) {
        // try_emplace leaves an earlier claim alone, so a shared folder stays in the name of the
        // first source that took it. It reports no clash either: callers ask conflict first.
        claims_.try_emplace(folded(path, fold_),
                            Claim{std::string(path), folder, std::string(owner)});
    }

private:
    struct Claim {
        std::string path;
        bool folder;
        std::string owner;
    };
    bool fold_;
    // Keyed by the folded path; the claim keeps the path as spelled, which conflict needs to tell
    // a shared folder from a clash.
    std::map<std::string, Claim> claims_;
};

// Built by appending: "'" + std::string(path) makes mingw-w64's GCC 12 warn of an overlap
// that cannot happen (-Wrestrict), which fails the Windows build.
std::string quoted(std::string_view path) {
    std::string text(1, '\'');
    text.append(path).push_back('\'');
    return text;
}

// Reads the next field of a record line, up to a space or the line's end.
std::string_view next_field(std::string_view& line) {
    const std::size_t space = line.find(' ');
    const std::string_view field = line.substr(0, space);
    // Without a space the field is the whole line and nothing is left, which is how read_record
    // sees that a line has ended. Two spaces in a row give an empty field, which parse_number
    // refuses.
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    return field;
}

// Takes a field only if all of it is the number: "12x", an empty field and a value too large for
// Number fail. After a failure value may still have been set (12 for "12x"), so callers must not
// use it.
template <typename Number>
bool parse_number(std::string_view field, Number& value, int base = 10) {
    const char* const end = field.data() + field.size();
    const auto [stop, error] = std::from_chars(field.data(), end, value, base);
    return !field.empty() && error == std::errc() && stop == end;
}

std::string hex(std::uint64_t value) {
    char digits[16];
    // Fills from the last digit backwards and always writes all sixteen, so 255 is fourteen zeros
    // and "ff".
    for (int i = 15; i >= 0; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 0xF];
    return std::string(digits, 16);
}

// Size, then time: parse_stamp reads the two in this order, so they change together.
std::string stamp_fields(const Stamp& stamp) {
    return std::to_string(stamp.size) + ' ' + std::to_string(stamp.time);
}

// && fixes the order in which the fields are taken off the line. On failure the line is partly
// consumed and the stamp perhaps half filled, so the caller has to give up the whole record.
bool parse_stamp(std::string_view& line, Stamp& stamp) {
    return parse_number(next_field(line), stamp.size) && parse_number(next_field(line), stamp.time);
}

// A path as the record holds it: escaped as a link is, so that no space or line end is in it;
// the top folder as ".".
std::string record_path(std::string_view path) { return path.empty() ? "." : url_escaped(path); }

// Undoes record_path: "." is the top folder, returned as an empty string, and "a%20b.kv" is "a
// b.kv". A "%" without two hex digits after it makes the path invalid.
std::optional<std::string> parse_path(std::string_view field) {
    if (field == ".") return std::string();
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        unsigned value = 0;
        if (field[i] != '%') {
            path += field[i];
        } else if (i + 2 < field.size() && parse_number(field.substr(i + 1, 2), value, 16)) {
            path += static_cast<char>(value);
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    // The checks run on the decoded path, so that a ".." or a slash written with escapes is caught
    // as well as a plain one.
    if (path.empty()) return std::nullopt;
    // A record names paths inside the site only.
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        // At the last part slash is npos, and the huge count that results is cut by substr to what
        // is left. An empty part means a leading, doubled or trailing slash.
        const std::string_view part = std::string_view(path).substr(start, slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != part.npos) {
            return std::nullopt;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return path;
}

// read_record wants exactly this first line, so changing it makes every record written before
// unreadable, and such a site is then planned as if it had none.
constexpr std::string_view record_header = "kv2html-site record 1";

}  // namespace

bool is_source_name(std::string_view name) { return name.ends_with(source_suffix); }

// The + binds before the +=, so the slash is added first and the index name after it. The top
// folder is the empty string and gets no slash, which would make the path absolute.
std::string index_path(std::string_view folder) {
    return folder.empty() ? std::string(index_name) : std::string(folder) + '/' += index_name;
}

std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A path without a slash lies in the top folder, which is the empty string here and throughout the
// plan.
std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A name such as "-x.kv" is shown as "./-x.kv"; others stay as they are.
std::string page_title(std::string_view source_path) {
    const std::string_view name = base_name(source_path);
    return name.starts_with('-') ? "./" + std::string(name) : std::string(name);
}

// The suffix is added to the whole name and replaces nothing, so two different sources never get
// the same page path.
std::string page_path(std::string_view source_path) {
    return std::string(source_path) += page_suffix;
}

// Ends every line in CR LF, whatever it had: "a\nb\r\nc" becomes "a\r\nb\r\nc\r\n". A last line
// without an end gets one, and empty input stays empty.
std::string crlf_copy(std::string_view bytes) {
    std::string copy;
    // A guess at the growth, one line end in sixteen bytes; a text with shorter lines only costs a
    // reallocation.
    copy.reserve(bytes.size() + bytes.size() / 16 + 2);
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        // One CR at most is taken off, the one that belongs to the line end; any before it is
        // content and stays.
        if (line.ends_with('\r')) line.remove_suffix(1);
        copy += line;
        copy += "\r\n";
        bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    }
    return copy;
}

// The inverse of tabs_name for the values it returns itself: 0 for keep, -1 for remove and 1 to 9.
// "0", "12" and the empty string are refused. The command line and the record both go through
// here.
std::optional<int> parse_tabs(std::string_view value) {
    if (value == "keep") return 0;
    if (value == "remove") return -1;
    if (value.size() == 1 && value[0] >= '1' && value[0] <= '9') return value[0] - '0';
    return std::nullopt;
}

std::string tabs_name(int tabsize) {
    return tabsize == 0 ? "keep" : tabsize < 0 ? "remove" : std::to_string(tabsize);
}

// Eight bytes at a time, read as little-endian on every system, mixed by a multiply and a
// rotation; the tail a byte at a time. Not for security: it tells edits apart.
std::uint64_t content_hash(std::string_view bytes) {
    constexpr std::uint64_t prime = 0x9E3779B97F4A7C15u;
    // The length goes into the start value because the tail is mixed like a word: without it, "a"
    // and "a" followed by seven zero bytes would hash alike.
    std::uint64_t hash = 0x243F6A8885A308D3u ^ bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        // Copied rather than read through a cast pointer, since the bytes need not be aligned for
        // a 64-bit read.
        std::memcpy(&word, bytes.data() + i, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        hash = std::rotl((hash ^ word) * prime, 29);
    }
    for (; i < bytes.size(); ++i) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed, and the
        // hash would differ between systems.
        hash = std::rotl((hash ^ static_cast<unsigned char>(bytes[i])) * prime, 29);
    }
    return (hash ^ (hash >> 32)) * prime;
}

// Every line, the last included, ends in a line feed, because read_record takes a line without one
// as cut off. The order of the fields is the order in which it reads them.
std::string write_record(const Record& record) {
    std::string text(record_header);
    text += "\nsettings " + hex(record.settings.program) +
            " tabs=" + tabs_name(record.settings.tabsize) +
            " crlf=" + (record.settings.crlf ? "1" : "0") +
            " site=" + (record.settings.site ? "1" : "0") + '\n';
    for (const MadeSource& made : record.sources) {
        // A pending source keeps nothing but its path: that is enough to know its files as the
        // site's own, and no stamp is left that could make them look up to date.
        if (made.pending) {
            text += "pending " + record_path(made.path) + '\n';
            continue;
        }
        text += "source " + stamp_fields(made.source) + ' ' + hex(made.hash) + ' ' +
                (made.copy ? stamp_fields(*made.copy) : "- -") + ' ' + stamp_fields(made.page) +
                ' ' + record_path(made.path) + '\n';
    }
    for (const MadeIndex& made : record.indexes) {
        text += "index " + hex(made.hash) + ' ' + stamp_fields(made.page) + ' ' +
                record_path(made.folder) + '\n';
    }
    return text;
}

// All or nothing: an unknown kind, a malformed field or anything left over on a line gives up the
// whole record, so no caller works with half of one.
std::optional<Record> read_record(std::string_view text) {
    Record record;
    std::string_view line;
    const auto next_line = [&text, &line] {
        const std::size_t end = text.find('\n');
        // What follows the last line feed stays in text, where the final check finds it: a record
        // cut off inside a line is refused.
        if (end == std::string_view::npos) return false;
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
        return true;
    };
    if (!next_line() || line != record_header || !next_line()) return std::nullopt;
    if (next_field(line) != "settings" ||
        !parse_number(next_field(line), record.settings.program, 16)) {
        return std::nullopt;
    }
    const std::string_view tabs = next_field(line);
    const std::optional<int> tabsize =
        tabs.starts_with("tabs=") ? parse_tabs(tabs.substr(5)) : std::nullopt;
    const std::string_view crlf = next_field(line);
    const std::string_view site = next_field(line);
    if (!tabsize || (crlf != "crlf=0" && crlf != "crlf=1") ||
        (site != "site=0" && site != "site=1") || !line.empty()) {
        return std::nullopt;
    }
    record.settings.tabsize = *tabsize;
    record.settings.crlf = crlf == "crlf=1";
    record.settings.site = site == "site=1";
    while (next_line()) {
        const std::string_view kind = next_field(line);
        if (kind == "pending") {
            MadeSource made;
            made.pending = true;
            std::optional<std::string> path = parse_path(next_field(line));
            if (!path || path->empty() || !line.empty()) return std::nullopt;
            made.path = std::move(*path);
            record.sources.push_back(std::move(made));
        } else if (kind == "source") {
            MadeSource made;
            if (!parse_stamp(line, made.source) || !parse_number(next_field(line), made.hash, 16)) {
                return std::nullopt;
            }
            // "- - " stands for a source without a copy. No stamp can be mistaken for it, as a
            // lone "-" is not a number.
            if (line.starts_with("- - ")) {
                line.remove_prefix(4);
            } else if (!parse_stamp(line, made.copy.emplace())) {
                return std::nullopt;
            }
            std::optional<std::string> path;
            // The || runs these in the order of the fields, the page's stamp before the path. An
            // empty path is the top folder, which cannot be a source; an index line below may have
            // it.
            if (!parse_stamp(line, made.page) || !(path = parse_path(next_field(line))) ||
                path->empty() || !line.empty()) {
                return std::nullopt;
            }
            made.path = std::move(*path);
            record.sources.push_back(std::move(made));
        } else if (kind == "index") {
            MadeIndex made;
            std::optional<std::string> folder;
            if (!parse_number(next_field(line), made.hash, 16) || !parse_stamp(line, made.page) ||
                !(folder = parse_path(next_field(line))) || !line.empty()) {
                return std::nullopt;
            }
            made.folder = std::move(*folder);
            record.indexes.push_back(std::move(made));
        } else {
            return std::nullopt;
        }
    }
    return text.empty() ? std::optional<Record>(std::move(record)) : std::nullopt;
}

// The same folder and listing always give the same bytes, so plan_run can compare the page's hash
// with the recorded one instead of reading the page.
std::string index_page(std::string_view folder, const Listing& listing) {
    const std::string title =
        title_escaped(folder.empty() ? std::string("/") : "/" + std::string(folder) + "/");
    std::string page =
        "<html>\n<title>" + title + "</title>\n<body>\n<b>" + title + "</b>\n<hr>\n<pre>\n";
    const auto link = [&page](const std::string& target, const std::string& shown) {
        page += "<a href=\"" + url_escaped(target) + "\">" + title_escaped(shown) + "</a>\n";
    };
    if (!folder.empty()) link("../" + std::string(index_name), "../");
    // The link goes to the subfolder's index page, not to the folder, and shows the name with a
    // slash.
    for (const std::string& name : listing.folders) link(name + "/" += index_name, name + "/");
    for (const std::string& name : listing.sources) link(page_path(name), name);
    return page += "</pre>\n</body>\n</html>\n";
}

// Whether path is, or lies below, something that could not be looked at. An empty entry is the top
// folder and covers everything; "a" covers "a/b" but not "ab". The index into path is in range
// because an equal path was accepted just before.
bool is_unknown(const Facts& facts, std::string_view path) {
    return std::any_of(facts.unknown.begin(), facts.unknown.end(),
                       [path](const std::string& unknown) {
                           return unknown.empty() || path == unknown ||
                                  (path.starts_with(unknown) && path[unknown.size()] == '/');
                       });
}

// The paths whose state must be in facts.existing before plan_run is called; one that is missing
// there is planned as a default Existing. The record's paths count too, since files of sources
// that are gone may have to be removed.
std::vector<std::string> needed_paths(const Facts& facts) {
    std::set<std::string> paths;
    for (const auto& [path, stamp] : facts.sources) {
        if (facts.settings.site) {
            paths.insert(path);
            for (const std::string_view folder : folders_above(path))
                paths.insert(index_path(folder));
            paths.insert(index_path(""));
        }
        paths.insert(page_path(path));
    }
    if (facts.record) {
        for (const MadeSource& made : facts.record->sources) {
            if (facts.settings.site) paths.insert(made.path);
            paths.insert(page_path(made.path));
        }
        for (const MadeIndex& made : facts.record->indexes) paths.insert(index_path(made.folder));
    }
    return {paths.begin(), paths.end()};
}

// Sources are planned first, in the order of facts.sources, then the index pages of the folders
// that the accepted ones lie in, then the removals. The order matters: a path goes to whoever
// claims it first, and only when all claims are made is it known which recorded files are no
// longer needed.
Plan plan_run(const Facts& facts) {
    Plan plan;
    // A record made with a site folder names copies, which without one would be the sources
    // themselves: a record of the other kind is no record here.
    const Record* const record = facts.record && facts.record->settings.site == facts.settings.site
                                     ? &*facts.record
                                     : nullptr;
    // Any change of settings, the program's included, or --force makes every source's page again.
    const bool same_settings = record && record->settings == facts.settings && !facts.force;

    // Both maps, and the made pointers taken from them, refer into facts.record and copy nothing.
    std::map<std::string_view, const MadeSource*> made_sources;
    std::map<std::string_view, const MadeIndex*> made_indexes;
    std::set<std::string> ours;         // every path the site made
    std::set<std::string> kept_unseen;  // made from sources that could not be looked at
    if (record) {
        for (const MadeSource& made : record->sources) {
            made_sources.emplace(made.path, &made);
            if (facts.settings.site) ours.insert(made.path);
            ours.insert(page_path(made.path));
            if (is_unknown(facts, made.path)) {
                if (facts.settings.site) kept_unseen.insert(made.path);
                kept_unseen.insert(page_path(made.path));
            }
        }
        for (const MadeIndex& made : record->indexes) {
            made_indexes.emplace(made.folder, &made);
            ours.insert(index_path(made.folder));
            if (is_unknown(facts, made.folder)) kept_unseen.insert(index_path(made.folder));
        }
    }
    const auto existing = [&facts](const std::string& path) {
        const auto found = facts.existing.find(path);
        return found == facts.existing.end() ? Existing{} : found->second;
    };
    // Why a path the site needs cannot be written, if it cannot.
    // The recipe's site is taken over for the copies and pages it made, never an index page,
    // which it did not make.
    const auto refused = [&](const std::string& path,
                             bool recipe_made = true) -> std::optional<std::string> {
        const Existing now = existing(path);
        if (now.kind == Kind::folder) return quoted(path) + " is a folder";
        if (now.kind == Kind::other) return quoted(path) + " is not a plain file";
        // A file in the way may be replaced only if the record names it or, for copies and pages,
        // if the site is being adopted. A path with nothing at it passes.
        if (now.kind == Kind::file && !ours.contains(path) && !(facts.adopt && recipe_made)) {
            return quoted(path) + " was not made by kv2html-site; remove it to have it made";
        }
        return std::nullopt;
    };

    Claims claims(facts.fold_case);
    // Claimed before any source, so that none can take the record's place.
    claims.claim(record_name, false, "the site's record");
    std::set<std::string> needed;             // the files this run keeps or makes
    std::map<std::string, Listing> listings;  // the site's folders that hold pages
    for (const auto& [path, stamp] : facts.sources) {
        SourceStep step;
        step.path = path;
        // Folders come before files and the outermost first, so the reason given names the
        // outermost clash.
        std::vector<std::pair<std::string, bool>> wanted;  // path, whether a folder
        if (facts.settings.site) {
            for (const std::string_view folder : folders_above(path))
                wanted.emplace_back(folder, true);
            wanted.emplace_back(path, false);
        }
        wanted.emplace_back(page_path(path), false);
        // All paths are checked before one is claimed: a source that is left out must hold nothing
        // that would shut out a later one.
        for (const auto& [wanted_path, folder] : wanted) {
            if (const std::optional<std::string> owner = claims.conflict(wanted_path, folder)) {
                step.step = Step::leave_out;
                step.reason = "its " + std::string(folder ? "folder " : "file ") +
                              quoted(wanted_path) + " is taken by " + *owner;
                break;
            }
        }
        for (std::size_t i = 0; step.step != Step::leave_out && i < wanted.size(); ++i) {
            if (wanted[i].second) continue;
            if (const std::optional<std::string> reason = refused(wanted[i].first)) {
                step.step = Step::leave_out;
                step.reason = *reason;
            }
        }
        if (step.step == Step::leave_out) {
            plan.sources.push_back(std::move(step));
            continue;
        }
        for (const auto& [wanted_path, folder] : wanted) {
            claims.claim(wanted_path, folder, "the source " + quoted(path));
            if (!folder) needed.insert(wanted_path);
        }
        if (facts.settings.site) {
            const std::vector<std::string_view> folders = folders_above(path);
            listings[std::string(folders.empty() ? "" : folders.back())].sources.emplace_back(
                base_name(path));
            // The top folder gets an index even if all sources lie deeper.
            listings.try_emplace("");
            // Enters each folder in the one above it: for "a/b/c.kv" the top lists "a", and "a"
            // lists "b". So a folder that holds only folders has a listing too, and no link leads
            // to a missing index.
            for (std::size_t i = 0; i < folders.size(); ++i) {
                const std::string above(i == 0 ? std::string_view() : folders[i - 1]);
                std::vector<std::string>& names = listings[above].folders;
                const std::string name(base_name(folders[i]));
                if (names.empty() || names.back() != name) names.push_back(name);
            }
        }
        const auto made = made_sources.find(path);
        step.made = made == made_sources.end() ? nullptr : made->second;
        const MadeSource* const m = step.made;
        const Existing page = existing(page_path(path));
        const Existing copy = facts.settings.site ? existing(path) : Existing{};
        // A page counts as made only if the source, the page and, in a site, the copy all still
        // have their recorded stamps. A file edited or deleted by hand is therefore made again, as
        // is a pending source.
        if (!same_settings || !m || m->pending || m->source != stamp || page.kind != Kind::file ||
            page.stamp != m->page ||
            (facts.settings.site &&
             (copy.kind != Kind::file || !m->copy || copy.stamp != *m->copy))) {
            step.step = Step::make;
        } else {
            // A source changed within two seconds of its page being made may have changed
            // after it was read, in the same tick of a coarse clock (two seconds on FAT).
            constexpr std::int64_t coarsest_tick = 2'000'000'000;
            // With a source stamped at 10.5 s and its page at 12 s, 12.5 is later than 12 and the
            // content is checked; with the page at 12.5 s it is kept on the stamps alone.
            step.step =
                stamp.time + coarsest_tick > m->page.time ? Step::check_content : Step::keep;
        }
        plan.sources.push_back(std::move(step));
    }
    // Subfolder names arrive in the order of the sources' paths, which keeps each folder's
    // names sorted only where no name is a prefix of another ("a b/" sorts before "a/"):
    // sort them here.
    for (auto& [folder, listing] : listings) {
        std::sort(listing.folders.begin(), listing.folders.end());
        listing.folders.erase(std::unique(listing.folders.begin(), listing.folders.end()),
                              listing.folders.end());
        IndexStep step;
        step.folder = folder;
        const std::string path = index_path(folder);
        step.page = index_page(folder, listing);
        step.hash = content_hash(step.page);
        const auto made = made_indexes.find(folder);
        step.made = made == made_indexes.end() ? nullptr : made->second;
        // Sources have claimed their paths by now, so a source folder bearing the index page's
        // name wins, and the index is left out.
        if (const std::optional<std::string> owner = claims.conflict(path, false)) {
            step.step = Step::leave_out;
            step.reason = "its index " + quoted(path) + " is taken by " + *owner;
        } else if (const std::optional<std::string> reason = refused(path, false)) {
            step.step = Step::leave_out;
            step.reason = *reason;
        } else {
            claims.claim(path, false, "an index page");
            needed.insert(path);
            const Existing now = existing(path);
            // Settings play no part here: whatever alters an index alters its hash. The stamp is
            // compared as well, to notice a page changed since it was written.
            step.step = !facts.force && step.made && step.made->hash == step.hash &&
                                now.kind == Kind::file && now.stamp == step.made->page
                            ? Step::keep
                            : Step::make;
        }
        plan.indexes.push_back(std::move(step));
    }
    // What the site made and needs no longer, but never a source.
    std::set<std::string> sources;
    for (const auto& [path, stamp] : facts.sources) sources.insert(path);
    std::set<std::string> prune;
    for (const std::string& path : ours) {
        // kept_unseen matters when a folder could not be read: its sources are absent from
        // facts.sources, and without this their pages would be removed as if the sources were
        // gone.
        if (needed.contains(path) || sources.contains(path) || kept_unseen.contains(path)) continue;
        if (existing(path).kind != Kind::file) continue;
        plan.remove.push_back(path);
        // The folders are not checked against needed, so one that still holds kept files can be on
        // the list.
        for (const std::string_view folder : folders_above(path)) prune.emplace(folder);
    }
    if (facts.adopt) {
        plan.remove_recipe_settings = true;
    }
    plan.prune.assign(prune.rbegin(), prune.rend());
    // Deepest first: a folder sorts after the folder holding it, but "a/b" must go before "a"
    // also where "a c" sorts between them.
    std::stable_sort(
        plan.prune.begin(), plan.prune.end(), [](const std::string& a, const std::string& b) {
            return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
        });
    return plan;
}

// The record to stand while the plan is carried out. It names every file the run may write or
// remove, so that after a run cut short the next one still knows them as the site's own and does
// not refuse to replace them.
Record record_during(const Facts& facts, const Plan& plan) {
    Record record;
    record.settings = facts.settings;
    std::set<std::string_view> planned;
    for (const SourceStep& step : plan.sources) {
        if (step.step == Step::leave_out) continue;
        planned.insert(step.path);
        // A source still to be checked keeps its old entry, whose stamps lead the next plan to the
        // same check if this one never happens.
        if (step.made && step.step != Step::make) {
            record.sources.push_back(*step.made);
        } else {
            MadeSource pending;
            pending.path = step.path;
            pending.pending = true;
            record.sources.push_back(std::move(pending));
        }
    }
    // What is still to be removed stays the site's until it is gone.
    std::set<std::string_view> removed(plan.remove.begin(), plan.remove.end());
    if (facts.record) {
        for (const MadeSource& made : facts.record->sources) {
            // Sources in the plan have their entry already; a second one would give the record two
            // lines for one path.
            if (planned.contains(made.path)) continue;
            if (is_unknown(facts, made.path)) {
                record.sources.push_back(made);
            } else if (removed.contains(page_path(made.path)) || removed.contains(made.path)) {
                // Pending, so that if the source comes back its page is made again, whatever was
                // removed by then.
                MadeSource pending = made;
                pending.pending = true;
                record.sources.push_back(std::move(pending));
            }
        }
    }
    std::sort(record.sources.begin(), record.sources.end(),
              [](const MadeSource& a, const MadeSource& b) { return a.path < b.path; });
    std::set<std::string_view> planned_indexes;
    for (const IndexStep& step : plan.indexes) {
        if (step.step == Step::leave_out) continue;
        planned_indexes.insert(step.folder);
        if (step.made && step.step == Step::keep) {
            record.indexes.push_back(*step.made);
        } else {
            // Being written: a hash no page has, so that the next run writes it again.
            record.indexes.push_back(MadeIndex{step.folder, step.hash ^ 1, {}});
        }
    }
    if (facts.record) {
        for (const MadeIndex& made : facts.record->indexes) {
            // An index being removed is never a planned one, as plan.remove holds no needed path;
            // only the unknown case needs the test against a second entry for the folder.
            if (removed.contains(index_path(made.folder)) ||
                (is_unknown(facts, made.folder) && !planned_indexes.contains(made.folder))) {
                record.indexes.push_back(made);
            }
        }
    }
    std::sort(record.indexes.begin(), record.indexes.end(),
              [](const MadeIndex& a, const MadeIndex& b) { return a.folder < b.folder; });
    return record;
}

}  // namespace kv2html::site
