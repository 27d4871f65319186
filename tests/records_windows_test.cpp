#include "records_windows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv2html::windows {
namespace {

// Little-endian bytes, as the system writes its records.
void put(std::vector<std::byte>& bytes, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::byte>(value >> (8 * i)));
}

void put(std::vector<std::byte>& bytes, std::wstring_view text) {
    for (const wchar_t unit : text) put(bytes, static_cast<std::uint16_t>(unit), 2);
}

// FILE_STREAM_INFORMATION records for names, as the system writes them: each but the last
// padded to 8 bytes, the last saying 0 for the next one's offset.
std::vector<std::byte> stream_records(const std::vector<std::wstring>& names) {
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t start = bytes.size();
        const std::size_t size = (24 + names[i].size() * 2 + 7) / 8 * 8;
        const bool last = i + 1 == names.size();
        put(bytes, last ? 0 : size, 4);
        put(bytes, names[i].size() * 2, 4);
        put(bytes, 100, 8);   // the stream's size
        put(bytes, 4096, 8);  // and its allocation
        put(bytes, names[i]);
        if (!last) bytes.resize(start + size);
    }
    return bytes;
}

TEST(WindowsRecords, AlternateStreamsAreTheNamedOnes) {
    const struct {
        std::vector<std::wstring> listed;
        std::vector<std::wstring> streams;
    } cases[] = {
        {{}, {}},
        {{L"::$DATA"}, {}},
        {{L"::$DATA", L":Zone.Identifier:$DATA"}, {L":Zone.Identifier:$DATA"}},
        // A stream of a file whose contents are no stream of their own, and names past 8 bytes.
        {{L":a:$DATA", L"::$DATA", L":\u00e9t\u00e9 long name:$DATA"},
         {L":a:$DATA", L":\u00e9t\u00e9 long name:$DATA"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alternate_streams(stream_records(c.listed)), c.streams);
    }
}

// A record cut short by a buffer too small ends the list there: no name is read past it.
TEST(WindowsRecords, RecordsThatDoNotFitEndTheList) {
    const std::vector<std::byte> whole = stream_records({L":first:$DATA", L":second:$DATA"});
    const std::size_t first_end = 24 + 12 * 2;  // where the first record's name ends
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const std::vector<std::byte> part(whole.data(), whole.data() + size);
        const std::vector<std::wstring> expected = size >= first_end
                                                       ? std::vector<std::wstring>{L":first:$DATA"}
                                                       : std::vector<std::wstring>{};
        EXPECT_EQ(alternate_streams(part), expected) << size;
    }
    EXPECT_EQ(alternate_streams(whole),
              (std::vector<std::wstring>{L":first:$DATA", L":second:$DATA"}));
}

constexpr std::uint32_t symbolic_link = 0xA000000C, mount_point = 0xA0000003;

// REPARSE_DATA_BUFFER for a link of kind tag to target, its print name first as the system
// writes it.
std::vector<std::byte> reparse_data(std::uint32_t tag, std::wstring_view target,
                                    std::uint32_t flags) {
    const std::wstring print = L"shown";
    std::vector<std::byte> bytes;
    put(bytes, tag, 4);
    put(bytes, 0, 4);                 // the data's length and a reserved field, which are not read
    put(bytes, print.size() * 2, 2);  // the substitute name's offset: after the print name
    put(bytes, target.size() * 2, 2);
    put(bytes, 0, 2);
    put(bytes, print.size() * 2, 2);
    if (tag == symbolic_link) put(bytes, flags, 4);
    put(bytes, print);
    put(bytes, target);
    return bytes;
}

TEST(WindowsRecords, LinksLeadWhereTheSystemFollowsThem) {
    const struct {
        std::uint32_t tag;
        std::wstring_view target;
        std::uint32_t flags;
        std::wstring_view link;
        std::optional<std::wstring> destination;
    } cases[] = {
        {symbolic_link, LR"(\??\D:\pages\a.html)", 0, LR"(C:\out\a.html)",
         LR"(\\?\D:\pages\a.html)"},
        {symbolic_link, LR"(\??\UNC\server\share\a.html)", 0, LR"(C:\a.html)",
         LR"(\\?\UNC\server\share\a.html)"},
        {mount_point, LR"(\??\D:\pages)", 0, LR"(C:\out)", LR"(\\?\D:\pages)"},
        // Relative: from the link's folder, or its drive's or share's root.
        {symbolic_link, LR"(b.html)", 1, LR"(C:\out\a.html)", LR"(C:\out\b.html)"},
        {symbolic_link, LR"(..\pages\b.html)", 1, LR"(\\?\C:\out\a.html)",
         LR"(C:\out\..\pages\b.html)"},
        {symbolic_link, LR"(b.html)", 1, LR"(\\?\UNC\server\share\out\a.html)",
         LR"(\\server\share\out\b.html)"},
        {symbolic_link, LR"(\pages\b.html)", 1, LR"(C:\out\a.html)", LR"(C:\pages\b.html)"},
        {symbolic_link, LR"(\pages\b.html)", 1, LR"(\\server\share\out\a.html)",
         LR"(\\server\share\pages\b.html)"},
        // Paths the system alone could follow, and no paths at all.
        {symbolic_link, LR"(\??\Volume{0123}\a.html)", 0, LR"(C:\a.html)", std::nullopt},
        {symbolic_link, LR"(\Device\HarddiskVolume2\a.html)", 0, LR"(C:\a.html)", std::nullopt},
        {symbolic_link, L"", 1, LR"(C:\a.html)", std::nullopt},
        {0x8000001B, LR"(\??\C:\a.html)", 0, LR"(C:\b.html)", std::nullopt},  // AppExecLink
    };
    for (const auto& c : cases) {
        EXPECT_EQ(link_destination(c.link, reparse_data(c.tag, c.target, c.flags)), c.destination)
            << std::string(c.target.begin(), c.target.end());
    }
}

TEST(WindowsRecords, ReparseDataThatDoesNotFitLeadsNowhere) {
    const std::vector<std::byte> whole = reparse_data(symbolic_link, LR"(\??\D:\a.html)", 0);
    ASSERT_TRUE(link_destination(LR"(C:\a.html)", whole));
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const std::vector<std::byte> part(whole.data(), whole.data() + size);
        EXPECT_EQ(link_destination(LR"(C:\a.html)", part), std::nullopt) << size;
    }
}

}  // namespace
}  // namespace kv2html::windows
