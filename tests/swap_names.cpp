// Exchanges two names in the current folder, again and again, for a number of seconds: a
// hostile user racing a run. Prints how many exchanges it made.
#include <fcntl.h>
#include <stdio.h>  // renameat2

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: swap_names name other seconds\n", stderr);
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration<double>(std::atof(argv[3]));
    long exchanges = 0;
    while (Clock::now() < end) {
        if (::renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            std::perror("renameat2");
            return 1;
        }
        ++exchanges;
    }
    std::printf("%ld\n", exchanges);
    return 0;
}
