// Starts the programs the tray needs, always from an argument list and never
// through a shell: the browser opener for the daemon's pages, and the daemon's
// control script `zarnod-ctl`, which lies beside the tray program.
//
// On Linux a page opens through `xdg-open <url>` and the script runs directly
// as `<dir>/zarnod-ctl start|stop`; a Windows build speaks `cmd /c start <url>`
// and `cmd /c <dir>\zarnod-ctl.bat start|stop` instead (see the command
// builders). Children get /dev/null for all three standard streams.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

enum class Platform { Posix, Windows };
#ifdef _WIN32
inline constexpr Platform kHostPlatform = Platform::Windows;
#else
inline constexpr Platform kHostPlatform = Platform::Posix;
#endif

// The directory of the running program; empty when it cannot be found.
std::filesystem::path ExecutableDir();

// Command lines (argv) to open `url` in the browser and to run the control script.
std::vector<std::string> BrowserCommand(std::string_view url, Platform platform = kHostPlatform);
std::vector<std::string> ControlCommand(const std::filesystem::path& scriptDir, std::string_view action,
                                        Platform platform = kHostPlatform);

struct LauncherSettings {
    // Where the control script lies; empty: the program's own directory.
    std::filesystem::path scriptDir;
    // Where the browser opener is looked up; empty: the directories of PATH.
    std::filesystem::path programDir;
};

class Launcher {
public:
    explicit Launcher(LauncherSettings settings = {});

    // Starts the browser opener and returns without waiting (the child is
    // reaped in the background). False when it could not be started.
    bool OpenUrl(std::string_view url) const;

    // Runs the control script with `action` and waits for it to end. Returns its
    // exit status, or -1 when it could not be run or died from a signal.
    int RunControl(std::string_view action) const;

    // Runs `argv` (argv[0] with a slash is a path, else looked up in PATH);
    // returns the child's id or -1. `Wait` returns the exit status or -1.
    static long Spawn(const std::vector<std::string>& argv);
    static int Wait(long pid);

private:
    LauncherSettings settings_;
};

}  // namespace tray
