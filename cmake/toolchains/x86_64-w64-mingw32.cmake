# Cross build for 64-bit Windows with Debian's g++-mingw-w64-x86-64-posix; programs built here
# run under Wine (Debian's wine and wine64), in a Wine prefix of the build's own, with Wine's
# messages off and names in the command line taken as UTF-8. Debian's wine64 has no preloader
# to keep its fixed addresses free: with the address space laid out at random, about one start
# in two thousand finds one taken and exits 1 before the program runs, so Wine runs with the
# layout fixed (setarch -R, from util-linux).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(KV2HTML_WINE_ENVIRONMENT WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml= LC_ALL=C.UTF-8)
set(CMAKE_CROSSCOMPILING_EMULATOR env ${KV2HTML_WINE_ENVIRONMENT} setarch -R wine)
