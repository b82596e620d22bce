// zarnod: the local web app behind zarno-manager. Entry only; the program's
// pieces live in src/zarnod/.
#include "zarnod/program.h"

int main(int argc, char** argv) { return zarnod::runProgram(argc, argv); }
