/*
 * Runs the daemon from its arguments to its exit code. The order matters: stop signals are blocked
 * before threads are started, the instance lock is taken before the port, and the runtime file is
 * published once the port is known. The main thread then serves while the waiter sits in sigwait.
 * A user's signal, requestStop and a serve that ends by itself all reach the waiter as a signal,
 * so one thread shuts down the app and the server.
 */
#include "zarnod/program.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "companion/voice.h"
#include "core/process.h"
#include "core/timeutil.h"
#include "version/version.h"
#include "zarnod/app.h"
#include "zarnod/http_server.h"
#include "zarnod/runtime.h"
#include "zarnod/security.h"

namespace zarnod {
namespace {

constexpr const char* kUsage = "Usage: zarnod [--port N] [--version]\n";

// A companion program: $<envVar>, else beside zarnod, else on PATH.
std::string findProgram(const char* envVar, const std::string& name) {
    // A variable that is set but empty counts as unset. A set one is returned as given, without
    // the executable test applied below.
    if (const char* v = std::getenv(envVar); v && *v) return v;
    if (auto self = core::executablePath()) {
        auto beside = std::filesystem::path(*self).parent_path() / name;
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    std::string found = core::lookPath(name);
    return found.empty() ? name : found;  // a bare name that is nowhere: the pages say it is missing
}

}  // namespace

int runProgram(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") {
            std::printf("zarnod %s\n", version::getBuildInfo().version.c_str());
            return 0;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string value;
        // As the last argument, --port has no value to take and falls through to the
        // unknown-argument message.
        if (a == "--port" && i + 1 < argc) value = argv[++i];
        else if (a.starts_with("--port=")) value = a.substr(7);
        else {
            std::fprintf(stderr, "zarnod: unknown argument %s\n%s", a.c_str(), kUsage);
            return 1;
        }
        char* end = nullptr;
        long p = std::strtol(value.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "80x" leaves end on the x and is
        // refused. An empty value leaves end at the terminator and needs its own test. 70000 fails
        // the range test, while 0 passes and asks the system for a port.
        if (value.empty() || *end || p < 0 || p > 65535) {
            std::fprintf(stderr, "zarnod: invalid port \"%s\"\n%s", value.c_str(), kUsage);
            return 1;
        }
        port = static_cast<int>(p);
    }

    // Signals are taken by one thread with sigwait; every other thread (and
    // every child, which resets its mask) leaves them alone.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the mask of their creator, so this must come before the server, the app and
    // the waiter. In a thread with SIGTERM unblocked, the default action would end the process
    // without the teardown.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string home = zarnoHome();
    auto instance = Instance::acquire(home);
    if (!instance) {
        std::fprintf(stderr, "zarnod: %s\n", instance.error().message().c_str());
        return 1;
    }

    HttpServer server;
    auto bound = server.bind(port);
    if (!bound) {
        std::fprintf(stderr, "zarnod: %s\n", bound.error().message().c_str());
        return 3;
    }

    AppOptions opts;
    opts.zarnoDir = home;
    opts.voicesFile = companion::VoicesFilePath(companion::processEnv());
    opts.oruBin = findProgram("ZARNO_ORU_BIN", "zarno-oru");
    opts.toolsBin = findProgram("ZARNO_TOOLS_PATH", "zarno-tools");
    opts.version = version::getBuildInfo().version;
    opts.port = *bound;
    opts.token = newToken();
    // Leaves the stop to the waiter below, so the caller does not run the teardown itself.
    opts.requestStop = [] { ::kill(::getpid(), SIGTERM); };
    App app(opts);

    RuntimeRecord rec{::getpid(), *bound, opts.version, core::formatRfc3339(core::now())};
    if (auto st = instance->publish(rec); !st) {
        std::fprintf(stderr, "zarnod: write %s: %s\n", instance->runtimePath().c_str(), st.error().message().c_str());
        return 3;
    }
    std::fprintf(stderr, "zarnod: serving http://127.0.0.1:%d/\n", *bound);

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // The runtime file goes first, so the tray stops calling us Running at once.
        instance->withdraw();
        app.shutdown();
        server.stop();
    });
    server.serve([&app](const HttpRequest& req) { return app.handle(req); });
    // serve() also returns when the server failed; make sure the waiter ends.
    ::kill(::getpid(), SIGTERM);
    // After an ordinary stop the waiter has already taken its signal, so the SIGTERM just sent
    // stays pending behind the mask. The waiter uses this function's locals by reference, so it
    // must be joined before they go.
    waiter.join();
    instance->withdraw();
    return 0;
}

}  // namespace zarnod
