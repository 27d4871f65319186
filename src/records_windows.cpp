#include "records_windows.h"

#include <cstdint>
#include <cstring>

namespace kv2html::windows {
namespace {

// The little-endian number of type T at offset in bytes, if it fits there.
template <typename T>
std::optional<T> number_at(std::span<const std::byte> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    T value{};
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(bytes[offset + i]) << (8 * i));
    }
    return value;
}

// The UTF-16 text of length bytes at offset, if it fits there.
std::optional<std::wstring> text_at(std::span<const std::byte> bytes, std::size_t offset,
                                    std::size_t length) {
    if (length % 2 != 0 || offset > bytes.size() || bytes.size() - offset < length) {
        return std::nullopt;
    }
    std::wstring text;
    for (std::size_t at = offset; at < offset + length; at += 2) {
        text.push_back(static_cast<wchar_t>(*number_at<std::uint16_t>(bytes, at)));
    }
    return text;
}

bool starts_with(std::wstring_view text, std::wstring_view start) {
    return text.substr(0, start.size()) == start;
}

// path without the \\?\ that turns off the system's tidying, so that a relative link's ".."
// can be resolved: \\?\C:\... is C:\..., \\?\UNC\server\... is \\server\....
std::wstring tidied(std::wstring_view path) {
    if (starts_with(path, LR"(\\?\UNC\)")) return LR"(\\)" + std::wstring(path.substr(8));
    if (starts_with(path, LR"(\\?\)")) return std::wstring(path.substr(4));
    return std::wstring(path);
}

// The root of a drive or share path: C: of C:\..., \\server\share of \\server\share\....
std::optional<std::wstring> root_of(std::wstring_view path) {
    if (path.size() >= 2 && path[1] == L':') return std::wstring(path.substr(0, 2));
    if (!starts_with(path, LR"(\\)")) return std::nullopt;
    const std::size_t share = path.find(L'\\', 2);
    if (share == std::wstring_view::npos) return std::nullopt;
    return std::wstring(path.substr(0, path.find(L'\\', share + 1)));
}

}  // namespace

std::vector<std::wstring> alternate_streams(std::span<const std::byte> records) {
    // FILE_STREAM_INFORMATION: the next record's offset (0 after the last), the name's length
    // in bytes, the stream's size and allocation, and the name, 8-byte aligned.
    constexpr std::size_t name_offset = 24;
    std::vector<std::wstring> streams;
    for (std::size_t at = 0;;) {
        const std::optional<std::uint32_t> next = number_at<std::uint32_t>(records, at);
        const std::optional<std::uint32_t> length = number_at<std::uint32_t>(records, at + 4);
        if (!next || !length) break;
        const std::optional<std::wstring> name = text_at(records, at + name_offset, *length);
        if (!name) break;
        if (*name != L"::$DATA" && name->size() > 1 && (*name)[0] == L':') {
            streams.push_back(*name);
        }
        if (*next == 0) break;
        at += *next;
    }
    return streams;
}

std::optional<std::wstring> link_destination(std::wstring_view link,
                                             std::span<const std::byte> data) {
    constexpr std::uint32_t symbolic_link = 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
    constexpr std::uint32_t mount_point = 0xA0000003;    // IO_REPARSE_TAG_MOUNT_POINT
    constexpr std::uint32_t relative = 1;                // SYMLINK_FLAG_RELATIVE
    // REPARSE_DATA_BUFFER: the tag, two 16-bit lengths, then the substitute name's offset and
    // length (and the print name's), for a symbolic link its flags, and the names.
    const std::optional<std::uint32_t> tag = number_at<std::uint32_t>(data, 0);
    if (!tag || (*tag != symbolic_link && *tag != mount_point)) return std::nullopt;
    const std::size_t names = *tag == symbolic_link ? 20 : 16;
    const std::optional<std::uint16_t> offset = number_at<std::uint16_t>(data, 8);
    const std::optional<std::uint16_t> length = number_at<std::uint16_t>(data, 10);
    const std::optional<std::uint32_t> flags =
        *tag == symbolic_link ? number_at<std::uint32_t>(data, 16) : std::uint32_t{0};
    if (!offset || !length || !flags) return std::nullopt;
    const std::optional<std::wstring> target = text_at(data, names + *offset, *length);
    if (!target || target->empty()) return std::nullopt;
    if ((*flags & relative) == 0) {
        // An NT path: \??\C:\... or \??\UNC\server\share\..., as \\?\ names them.
        if (!starts_with(*target, LR"(\??\)")) return std::nullopt;
        std::wstring path = LR"(\\?\)" + target->substr(4);
        if (!root_of(tidied(path))) return std::nullopt;
        return path;
    }
    const std::wstring from = tidied(link);
    if ((*target)[0] == L'\\') {
        std::optional<std::wstring> root = root_of(from);
        if (!root) return std::nullopt;
        return *root + *target;
    }
    const std::size_t separator = from.find_last_of(L'\\');
    if (separator == std::wstring::npos) return std::nullopt;
    return from.substr(0, separator + 1) + *target;
}

}  // namespace kv2html::windows
