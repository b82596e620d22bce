// Writes a synthetic signals log: gen_signals <path> <records> [lifecycle percent]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "signal_gen.h"

// Turns the command line into a call to signalgen::writeLog, then prints the requested record
// count beside the detected count it returns.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gen_signals <path> <records> [lifecycle-percent]\n");
        return 1;
    }
    // Text with no leading digits parses as 0, not as an error.
    const auto records = std::strtoull(argv[2], nullptr, 10);
    const int lifecycle = argc > 3 ? std::atoi(argv[3]) : 0;
    const auto detected = signalgen::writeLog(argv[1], records, lifecycle);
    std::printf("%s: %llu records, %llu detected\n", argv[1], static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(detected));
    return 0;
}
