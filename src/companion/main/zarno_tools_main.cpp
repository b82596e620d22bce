/*
 * Hands the arguments after the program name to companion::Main and returns its exit code.
 */
#include <string>
#include <vector>

#include "companion/companion.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return companion::Main(args);
}
