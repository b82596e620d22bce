/*
 * Turns a status into display text; the views point at string literals, so they never dangle.
 */
#include "tray/core/status.h"

namespace tray {

std::string_view StatusText(Status status) {
    switch (status) {
        case Status::Stopped: return "Stopped";
        case Status::Starting: return "Starting\u2026";
        case Status::Running: return "Running";
        case Status::Error: return "Error";
    }
    return "Unknown";
}

}  // namespace tray
