// The site builder's file layer: a folder tree held open at its top, in which every path is
// relative to that top and walked one folder at a time, following no link. What is read is
// read as a source is; what is written goes through the output module, so that each file is
// the old one or the new one whatever happens to the run. One file per system implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output_file.h"
#include "site_rules.h"
#include "source_file.h"

namespace kv2html::site {

class Tree {
public:
    // The folder at path, or nothing if it cannot be opened. With make, a folder missing at
    // path (and any missing above it) is made first.
    static std::optional<Tree> open(const std::string& path, bool make);

    Tree(Tree&&) noexcept;
    Tree& operator=(Tree&&) noexcept;
    ~Tree();

    // Every source below the top, with its stamp, in the order of their paths; links are
    // not followed and the folder skip (when it lies inside) is left out. What could not be
    // looked at (a folder, or a name in one) goes to unknown.
    std::vector<std::pair<std::string, Stamp>> find_sources(
        const Tree* skip, std::vector<std::string>& unknown) const;

    // Whether other's top is this tree's top or a folder inside it.
    bool holds(const Tree& other) const;

    // What is at path now.
    Existing look(const std::string& path) const;

    // The plain file at path, read whole as a source.
    std::optional<LoadedSource> load(const std::string& path) const;

    // Writes the file at path, making the folders it lies in: produce writes its bytes to the
    // descriptor it is given and says whether that succeeded; then the file takes its place,
    // and made its stamp. source is what the file is made from, which it never replaces.
    OutputFailure write(const std::string& path, const FileIdentity& source,
                        const std::function<bool(int fd)>& produce, Stamp& made) const;

    // Removes the file at path; true if it is gone.
    bool remove(const std::string& path) const;

    // Removes the folder at path if it is empty.
    void remove_folder_if_empty(const std::string& path) const;

private:
    struct Held;
    explicit Tree(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// Writes all n bytes at bytes to fd.
bool write_bytes(int fd, std::string_view bytes);

// content_hash of the running program's own file, so that a new build remakes every page; of
// its version where the file cannot be read.
std::uint64_t program_hash();

// Whether names that differ in letter case only are one name where the site is written.
bool folds_case();

}  // namespace kv2html::site
