// zarno-oru: feedback on a story project from the command line.
#include <csignal>
#include <string>
#include <vector>

#include "cli/entry.h"

int main(int argc, char** argv) {
    // A reader that goes away (a closed pipe, a child that exits before taking
    // its input) is a write error to report, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    return cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
