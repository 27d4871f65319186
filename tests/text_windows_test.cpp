#include "text_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "path_windows.h"

namespace kv2html::windows {
namespace {

// Names as Windows hands them over and the bytes the program works with: each way, and back.
TEST(WindowsText, NamesGoOverAsUtf8AndBack) {
    const struct {
        std::wstring utf16;
        std::string utf8;
    } cases[] = {
        {L"a.kv", "a.kv"},
        {L"sub dir\\a.kv", "sub dir\\a.kv"},
        {L"\u00e9-\u00fc \u65e5\u672c.kv", "\xc3\xa9-\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac.kv"},
        {L"\u07ff\u0800\uffff", "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        // A pair of surrogates is one character beyond the first 65,536.
        {L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
        {L"\xdbff\xdfff", "\xf4\x8f\xbf\xbf"},
        // Windows allows a lone surrogate in a name: it is kept, so that the file opens.
        {L"a\xd800"
         L"b",
         "a\xed\xa0\x80"
         "b"},
        {L"\xdc00\xd83d", "\xed\xb0\x80\xed\xa0\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8(c.utf16), c.utf8);
        EXPECT_EQ(to_utf16(c.utf8), c.utf16);
    }
}

// Bytes that no UTF-8 maker writes name no file: each becomes U+FFFD.
TEST(WindowsText, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    const struct {
        std::string utf8;
        std::wstring utf16;
    } cases[] = {
        {"\xff", L"\ufffd"},
        {"a\x80z", L"a\ufffdz"},
        {"\xc0\x80", L"\ufffd\ufffd"},  // overlong
        {"\xe6\x97", L"\ufffd\ufffd"},  // cut short at the end
        {"\xe6"
         "a",
         L"\ufffd"
         L"a"},                                             // cut short by a plain byte
        {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(to_utf16(c.utf8), c.utf16);
}

// The link a page made on Windows gives for each way a path can be typed there.
TEST(WindowsText, LinksLeadToTheFileAPathNames) {
    const struct {
        std::string typed;
        std::string link;
    } cases[] = {
        {"a.kv", "a.kv"},
        {"sub dir\\a #1.kv", "sub%20dir/a%20%231.kv"},
        {"..\\src/a.kv", "../src/a.kv"},
        // From the root of a drive: the drive leads, with its ":" as a browser needs it.
        {"C:\\p\\a.kv", "/C:/p/a.kv"},
        {"z:/p/a.kv", "/z:/p/a.kv"},
        // \\?\ and \\.\ name the drive path or the share that follows them.
        {"\\\\?\\C:\\p\\a.kv", "/C:/p/a.kv"},
        {"\\\\.\\C:\\p\\a.kv", "/C:/p/a.kv"},
        {"//?/c:/p/a.kv", "/c:/p/a.kv"},
        {"\\\\?\\UNC\\server\\share\\a.kv", "//server/share/a.kv"},
        {"\\\\server\\share\\a.kv", "//server/share/a.kv"},
        {"\\p\\a.kv", "/p/a.kv"},
        // Before anything else they name no file a link could reach: kept, escaped.
        {"\\\\.\\pipe\\a", "//./pipe/a"},
        {"\\\\?\\Volume{1}\\a.kv", "//%3F/Volume%7B1%7D/a.kv"},
        // Relative to a drive's current folder: what follows the drive, as if the page stood
        // there.
        {"C:a.kv", "a.kv"},
        {"C:..\\a.kv", "../a.kv"},
        // Only a letter and ":" make a drive.
        {"1:\\a.kv", "1%3A/a.kv"},
        {"\xc3\xa9:\\a.kv", "%C3%A9%3A/a.kv"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_target(c.typed), c.link) << c.typed;
}

}  // namespace
}  // namespace kv2html::windows
