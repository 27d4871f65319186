// Holds a file open as another Windows program would, for the tests of what the program does
// then: opens PATH, letting others share it as MODE says ("none", or "read-write", which is
// reading and writing but not deleting or renaming), says "held" on standard output, and
// keeps it until standard input ends.
//   usage: hold_file MODE PATH
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fputs("usage: hold_file none|read-write PATH\n", stderr);
        return 2;
    }
    const DWORD share = std::wcscmp(argv[1], L"none") == 0 ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE file = ::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_file: cannot open the file (error %lu)\n", ::GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    ::CloseHandle(file);
    return 0;
}
