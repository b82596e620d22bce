// The daemon's observed state as the tray shows it.
#pragma once

#include <string_view>

namespace tray {

// Integer values are stable: other values may reach `StatusText` and show as "Unknown".
enum class Status : int {
    Stopped = 0,
    Starting = 1,
    Running = 2,
    Error = 3,
};

// Text form used in the tray tooltip ("Stopped", "Starting…", "Running", "Error", "Unknown").
std::string_view StatusText(Status status);

}  // namespace tray
