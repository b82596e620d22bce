/*
 * Builds argument lists and runs them as child processes through posix_spawn. RunControl and
 * OpenUrl both go through Spawn, but RunControl blocks in Wait for the exit status while OpenUrl
 * leaves that to a detached thread. A child started by Spawn stays a zombie after it ends until
 * someone waits for it.
 */
#include "tray/core/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tray {

std::filesystem::path ExecutableDir() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    return self.parent_path();
}

std::vector<std::string> BrowserCommand(std::string_view url, Platform platform) {
    if (platform == Platform::Windows) return {"cmd", "/c", "start", std::string(url)};
    return {"xdg-open", std::string(url)};
}

std::vector<std::string> ControlCommand(const std::filesystem::path& scriptDir, std::string_view action,
                                        Platform platform) {
    if (platform == Platform::Windows) {
        return {"cmd", "/c", (scriptDir / "zarnod-ctl.bat").string(), std::string(action)};
    }
    return {(scriptDir / "zarnod-ctl").string(), std::string(action)};
}

Launcher::Launcher(LauncherSettings settings) : settings_(std::move(settings)) {
    // If the program's directory cannot be found either, this stays empty and RunControl returns
    // -1.
    if (settings_.scriptDir.empty()) settings_.scriptDir = ExecutableDir();
}

long Launcher::Spawn(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // These pointers borrow the strings in argv, which must outlive the spawn call; exec needs the
    // closing null.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Replaces only descriptors 0 to 2; others without close-on-exec are inherited, which lets a
    // caller hand a pipe end to the child.
    for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group (a browser outlives the tray), default signal
    // dispositions and an empty mask whatever this process set for itself.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    bool hasSlash = argv[0].find('/') != std::string::npos;
    int rc = hasSlash ? posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ)
                      : posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? static_cast<long>(pid) : -1;
}

int Launcher::Wait(long pid) {
    if (pid <= 0) return -1;
    int status = 0;
    // A signal handler can interrupt the wait, so EINTR retries; other errors, such as a child
    // already reaped, give -1.
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Launcher::OpenUrl(std::string_view url) const {
    auto argv = BrowserCommand(url);
    // The joined path contains a slash, so Spawn skips the PATH search: with programDir /t/bin it
    // runs /t/bin/xdg-open.
    if (!settings_.programDir.empty()) argv[0] = (settings_.programDir / argv[0]).string();
    long pid = Spawn(argv);
    if (pid <= 0) return false;
    // Copies pid because the thread outlives this call.
    std::thread([pid] { Wait(pid); }).detach();
    return true;
}

int Launcher::RunControl(std::string_view action) const {
    if (settings_.scriptDir.empty()) return -1;
    // A failed Spawn gives -1, which Wait passes straight back; a script ending with exit 3 yields
    // 3.
    return Wait(Spawn(ControlCommand(settings_.scriptDir, action)));
}

}  // namespace tray
