// The tray shell of zarno-manager: a QSystemTrayIcon with its QMenu, driven by
// the Qt-free monitor and menu model.
//
// Threading: everything here runs on the GUI thread. The monitor's change
// callback runs on the poll task or a start/stop task and only posts the new
// status to the GUI thread (a queued call); Start and Stop Daemon run on their
// own short-lived threads so the menu never waits for the control script.
#pragma once

#include <QObject>

#include <array>
#include <memory>
#include <string>

#include "tray/core/http.h"
#include "tray/core/launcher.h"
#include "tray/core/menu_model.h"
#include "tray/core/monitor.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tray {

struct ShellSettings {
    MonitorSettings monitor;   // poll interval, where the runtime file is looked for
    LauncherSettings launcher; // where the control script and the browser opener are found
    // The product's public page opened by About; empty: a small about box instead.
    std::string aboutUrl;
    // Null: libcurl with the 3-second request limit.
    std::shared_ptr<HttpClient> http;
};

// The address About opens in a normal build (a build setting).
std::string DefaultAboutUrl();

// Waits up to `timeout` for a system tray (notification area) to appear.
bool WaitForSystemTray(int timeoutMs);

class TrayShell {
public:
    explicit TrayShell(ShellSettings settings = {});
    ~TrayShell();  // stops polling; no status reaches the menu afterwards
    TrayShell(const TrayShell&) = delete;
    TrayShell& operator=(const TrayShell&) = delete;

    // Shows the icon with the stopped menu and starts polling.
    void Start();

    QSystemTrayIcon& Icon() { return *icon_; }
    QMenu& Menu() { return *menu_; }
    QAction* Action(Item item) { return actions_[static_cast<std::size_t>(item)]; }
    const MenuState& State() const { return state_; }
    Monitor& GetMonitor() { return *monitor_; }

private:
    void showStatus(Status status);  // GUI thread
    void apply();                    // mirrors state_ onto the actions and the icon
    void onClick(Item item);

    ShellSettings settings_;
    std::unique_ptr<QObject> context_;  // receiver of queued status updates and of clicks
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::array<QAction*, kItemCount> actions_{};
    MenuState state_;
    std::shared_ptr<Launcher> launcher_;
    std::shared_ptr<Monitor> monitor_;
    bool quitting_ = false;
};

}  // namespace tray
