/*
 * Holds the tray menu's fixed layout and derives, by pure functions, what the menu shows for a
 * status and what a click stands for. The initial state passes through the same status switch as
 * later changes, so both agree on what Stopped looks like. A state comes in by value and goes out
 * altered, so one change builds on the result of the one before. Clicks are resolved apart from
 * item state: for page items the port decides, not the enabled flag.
 */
#include "tray/core/menu_model.h"

#include "tray/core/urls.h"

namespace tray {

const std::array<ItemSpec, kItemCount>& MenuLayout() {
    // Built once, on the first call, so the returned reference stays valid for later callers. The
    // number of rows must match kItemCount: a missing row would compile and be filled with zero
    // values.
    static const std::array<ItemSpec, kItemCount> layout{{
        {Item::Heading, "Zarno Vovuziv", "Zarno Vovuziv", false},
        {Item::Status, "\u25CB Stopped", "Daemon status", false},
        {Item::Projects, "Projects", "Open Projects in browser", true},
        {Item::Dashboard, "Dashboard", "Open Dashboard in browser", false},
        {Item::Console, "Console", "Open Console in browser", false},
        {Item::Settings, "Settings", "Open Settings in browser", false},
        {Item::StartDaemon, "Start Daemon", "Start the zarnod daemon", true},
        {Item::StopDaemon, "Stop Daemon", "Stop the zarnod daemon", false},
        {Item::About, "About Zarno Vovuziv", "About", true},
        {Item::Quit, "Quit", "Quit Zarno Vovuziv tray app", false},
    }};
    return layout;
}

std::string TrayTooltip(Status status) { return "Zarno Vovuziv \u2014 " + std::string(StatusText(status)); }

namespace {

void setPages(MenuState& m, bool enabled) {
    for (Item i : {Item::Projects, Item::Dashboard, Item::Console, Item::Settings}) m[i].enabled = enabled;
}

}  // namespace

MenuState InitialMenuState() {
    MenuState m;
    m[Item::About].enabled = true;
    m[Item::Quit].enabled = true;
    // About and Quit are set before this call because ApplyStatus touches neither, so they stay
    // enabled through later changes.
    return ApplyStatus(std::move(m), Status::Stopped);
}

MenuState ApplyStatus(MenuState m, Status status) {
    switch (status) {
        case Status::Starting:
            m.statusTitle = "\u25D0 Starting\u2026";
            // Only the enabled flags are written, so the entry that was visible stays in place,
            // greyed out. Coming from Running, that is Stop Daemon, and the page items stay
            // enabled.
            m[Item::StartDaemon].enabled = false;
            m[Item::StopDaemon].enabled = false;
            break;
        case Status::Running:
            m.statusTitle = "\u25CF Running";
            setPages(m, true);
            m[Item::StartDaemon] = {.enabled = false, .visible = false};
            m[Item::StopDaemon] = {.enabled = true, .visible = true};
            break;
        case Status::Error:
            m.statusTitle = "\u26A0 Error";
            setPages(m, false);
            m[Item::StartDaemon] = {.enabled = true, .visible = true};
            m[Item::StopDaemon] = {.enabled = false, .visible = false};
            break;
        default:  // Stopped, and any value the tray does not know
            m.statusTitle = "\u25CB Stopped";
            setPages(m, false);
            m[Item::StartDaemon] = {.enabled = true, .visible = true};
            m[Item::StopDaemon] = {.enabled = false, .visible = false};
            break;
    }
    m.tooltip = TrayTooltip(status);
    return m;
}

Click ClickFor(Item item, int port, const std::vector<ProjectInfo>& projects, std::string_view aboutUrl) {
    using K = Click::Kind;
    auto page = [&](std::string_view path) {
        // A port of 0 or below means none is known; the default Click has kind Nothing and an
        // empty URL.
        if (port <= 0) return Click{};
        return Click{K::OpenUrl, PageUrl(port, path)};
    };
    switch (item) {
        case Item::Projects: return page("/projects/");
        case Item::Console: return page("/console/");
        case Item::Settings: return page("/settings/");
        case Item::Dashboard:
            if (port <= 0) return Click{};
            return Click{K::OpenUrl, DashboardUrl(port, projects)};
        case Item::StartDaemon: return Click{K::StartDaemon, {}};
        case Item::StopDaemon: return Click{K::StopDaemon, {}};
        case Item::About:
            if (aboutUrl.empty()) return Click{K::ShowAbout, {}};
            return Click{K::OpenUrl, std::string(aboutUrl)};
        case Item::Quit: return Click{K::Quit, {}};
        case Item::Heading:
        case Item::Status: break;
    }
    return Click{};
}

}  // namespace tray
