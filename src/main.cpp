// zarno-oru: feedback on a story project from the command line.
#include <string>
#include <vector>

#include "cli/entry.h"

int main(int argc, char** argv) { return cli::run(std::vector<std::string>(argv + 1, argv + argc)); }
