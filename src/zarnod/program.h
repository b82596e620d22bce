// The zarnod program: flags, single instance, runtime file, signals, serving.
//
//   zarnod [--port N]     serve on 127.0.0.1:N (default: a port of the system's choosing)
//   zarnod --version
//
// Exit codes: 0 after a clean stop (SIGINT, SIGTERM or POST /api/stop), 1 on a
// usage error or when another zarnod runs, 3 when it cannot listen or write
// its runtime file.
#pragma once

namespace zarnod {

int runProgram(int argc, char** argv);

}  // namespace zarnod
