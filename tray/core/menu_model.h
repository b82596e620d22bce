// The tray menu as data: its items, what each shows for a daemon status, and
// what a click on each does. Pure functions, so the shell only mirrors them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tray/core/records.h"
#include "tray/core/status.h"

namespace tray {

// Menu items, top to bottom.
enum class Item : std::size_t {
    Heading,
    Status,
    Projects,
    Dashboard,
    Console,
    Settings,
    StartDaemon,
    StopDaemon,
    About,
    Quit,
};
inline constexpr std::size_t kItemCount = 10;

struct ItemSpec {
    Item item;
    std::string_view title;  // the status item's title changes with the status
    std::string_view tooltip;
    bool separatorBefore;
};

// The items in menu order with their initial titles and tooltips.
const std::array<ItemSpec, kItemCount>& MenuLayout();

struct ItemState {
    bool enabled = false;
    bool visible = true;
    bool operator==(const ItemState&) const = default;
};

struct MenuState {
    std::string statusTitle;  // title of the status item, e.g. "● Running"
    std::string tooltip;      // tooltip of the tray icon
    std::array<ItemState, kItemCount> items{};

    const ItemState& operator[](Item i) const { return items[static_cast<std::size_t>(i)]; }
    ItemState& operator[](Item i) { return items[static_cast<std::size_t>(i)]; }
};

// "Zarno Vovuziv — <status text>".
std::string TrayTooltip(Status status);

// The menu as it is built: stopped state, heading and status item disabled.
MenuState InitialMenuState();

// The menu after a status change. Starting only disables Start and Stop and
// leaves their visibility as it was, hence the previous state.
MenuState ApplyStatus(MenuState previous, Status status);

struct Click {
    enum class Kind { Nothing, OpenUrl, StartDaemon, StopDaemon, ShowAbout, Quit };
    Kind kind = Kind::Nothing;
    std::string url;  // for OpenUrl
};

// What a click on `item` does, given the monitor's port and projects (newest
// first). Page items do nothing without a known port. About opens `aboutUrl`
// when one is set, else asks for the shell's own about box.
Click ClickFor(Item item, int port, const std::vector<ProjectInfo>& projects, std::string_view aboutUrl);

}  // namespace tray
