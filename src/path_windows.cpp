#include "path_windows.h"

#include <algorithm>

#include "escaping.h"

namespace kv2html::windows {
namespace {

bool is_drive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z');
}

bool starts_with_folded(std::string_view path, std::string_view prefix) {
    return path.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), path.begin(),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

}  // namespace

std::string link_target(std::string_view typed) {
    std::string path(typed);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view rest = path;
    // \\?\ and \\.\ before a drive or a share name the path that follows them. Before
    // anything else (a device, a volume's GUID) they name nothing a link could lead to, and
    // are kept as typed.
    if (rest.starts_with("//?/") || rest.starts_with("//./")) {
        const std::string_view named = rest.substr(4);
        if (is_drive(named)) {
            rest = named;
        } else if (starts_with_folded(named, "unc/")) {
            rest = named.substr(3);  // "/server/share/...", to be "//server/share/..."
            return '/' + url_escaped(rest);
        }
    }
    if (!is_drive(rest)) return url_escaped(rest);
    std::string target;
    if (rest.size() > 2 && rest[2] == '/') {
        target = '/';
        target += rest.substr(0, 2);
    }
    return target + url_escaped(rest.substr(2));
}

}  // namespace kv2html::windows
