// How a path typed on Windows becomes the target of the page's "plain text" link. Plain
// C++, so that the Linux build tests it too.
#pragma once

#include <string>
#include <string_view>

namespace kv2html::windows {

// The link target, escaped, for the source path typed (UTF-8): each "\" is a "/"; a path
// from the root of a drive, C:\x\a.kv, is /C:/x/a.kv, which a page opened from that drive
// resolves to the file (C%3A/x/a.kv would name a folder "C:"); \\?\C:\... and \\.\C:\...
// are the drive path they name, \\?\UNC\server\share\... the path on the share; and a path
// relative to a drive's current folder, C:a.kv, links what follows the drive letter, as if
// the page stood in that folder.
std::string link_target(std::string_view typed);

}  // namespace kv2html::windows
