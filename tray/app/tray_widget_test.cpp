// The real tray widget on a virtual display (Xvfb) with a tray host (trayer),
// both started by this test: the icon is embedded in the tray, the menu opens
// from the icon, and items and tooltip follow the fake daemon's state. A
// screenshot of the open menu is saved to $ZARNO_TRAY_SCREENSHOT.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/loopback_server.h"
#include "tray/app/tray_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes GUI events until `done` holds or `timeout` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

void stopChild(long pid) {
    if (pid <= 0) return;
    kill(static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(20ms);
    }
    kill(static_cast<pid_t>(pid), SIGKILL);
    waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

// Xvfb on a free display number (it picks one and reports it on a pipe), then
// trayer as the tray host on it.
struct VirtualDesktop {
    long xvfb = -1;
    long trayer = -1;
    std::string error;

    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return fail("pipe failed");
        long pid = tray::Launcher::Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x400x24",
                                          "-nolisten", "tcp", "-noreset"});
        close(fds[1]);
        if (pid <= 0) {
            close(fds[0]);
            return fail("Xvfb could not be started (is the xvfb package installed?)");
        }
        xvfb = pid;
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) return fail("Xvfb did not report a display");
        number.pop_back();
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        // Without a session bus Qt embeds the icon the classic way (XEmbed), which trayer hosts.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        trayer = tray::Launcher::Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "percent",
                                        "--width", "100", "--height", "26", "--SetDockType", "true",
                                        "--transparent", "true", "--alpha", "0", "--tint", "0x2e3440"});
        if (trayer <= 0) return fail("trayer could not be started (is the trayer package installed?)");
        return true;
    }
    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }
    ~VirtualDesktop() {
        stopChild(trayer);
        stopChild(xvfb);
    }
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The widget Qt embeds into the tray host for the icon.
QWidget* trayIconWidget() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys") return w;
    }
    return nullptr;
}

// True when the icon's window has been reparented into the tray host.
bool embeddedInTray(QWidget* w) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!w || !x11) return false;
    xcb_connection_t* c = x11->connection();
    xcb_query_tree_reply_t* r = xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(w->winId())), nullptr);
    bool embedded = r && r->parent != r->root && r->parent != XCB_NONE;
    std::free(r);
    return embedded;
}

// A calm desktop colour behind the tray for the screenshot (Xvfb's root is black).
void paintDesktop() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return;
    xcb_connection_t* c = x11->connection();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    uint32_t pixel = 0x5e81ac;
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    xcb_flush(c);
    waitFor([] { return false; }, 200ms);
}

class TrayWidget : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tray-widget-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home" / ".zarno");
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "ctl");
        for (const char* name : {"xdg-open", "zarnod-ctl"}) {
            std::ofstream(dir_ / "bin" / name)
                << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir_ / (std::string(name) + ".args")).string() << "\"\n";
            fs::permissions(dir_ / "bin" / name, fs::perms::owner_all);
        }
        server_.get("/api/health", [this](const httplib::Request&, httplib::Response& res) {
            if (healthy_) {
                res.set_content(R"({"ok":true,"service":"zarnod","version":"2.4.1","pid":4242})", "application/json");
            } else {
                res.status = 503;
            }
        });
        server_.get("/api/projects", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"id":"a","title":"Old","path":"/w/old","modified":1},)"
                            R"({"id":"b","title":"Harbour Lights","path":"/w/Harbour Lights & Co","modified":2}])",
                            "application/json");
        });
        server_.start();
        port_ = server_.port();
    }
    void TearDown() override {
        server_.stop();
        fs::remove_all(dir_);
    }

    tray::ShellSettings settings() {
        tray::ShellSettings s;
        s.monitor.interval = 150ms;
        s.monitor.homeDir = [home = dir_ / "home"] { return std::optional<fs::path>(home); };
        s.launcher = {.scriptDir = dir_ / "bin", .programDir = dir_ / "bin"};
        return s;
    }

    fs::path dir_;
    testsupport::LoopbackServer server_;
    int port_ = 0;
    std::atomic<bool> healthy_{false};
};

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

TEST_F(TrayWidget, EmbedsOpensAndFollowsTheDaemon) {
    tray::TrayShell shell(settings());
    shell.Start();
    QSystemTrayIcon& icon = shell.Icon();
    QMenu& menu = shell.Menu();
    auto act = [&](tray::Item i) { return shell.Action(i); };

    QWidget* iconWidget = nullptr;
    ASSERT_TRUE(waitFor([&] { return (iconWidget = trayIconWidget()) && embeddedInTray(iconWidget); }, 10s))
        << "the tray icon was not embedded in the tray host";
    EXPECT_TRUE(icon.isVisible());
    EXPECT_FALSE(icon.icon().isNull());

    // The menu as built, in order, stopped.
    QStringList titles;
    for (QAction* a : menu.actions())
        if (!a->isSeparator()) titles << a->text();
    EXPECT_EQ(titles, (QStringList{"Zarno Vovuziv", text("\u25CB Stopped"), "Projects", "Dashboard", "Console",
                                   "Settings", "Start Daemon", "Stop Daemon", "About Zarno Vovuziv", "Quit"}));
    EXPECT_EQ(icon.toolTip(), text("Zarno Vovuziv \u2014 Stopped"));
    EXPECT_FALSE(act(tray::Item::Projects)->isEnabled());
    EXPECT_TRUE(act(tray::Item::StartDaemon)->isVisible());
    EXPECT_FALSE(act(tray::Item::StopDaemon)->isVisible());
    EXPECT_EQ(act(tray::Item::Dashboard)->toolTip(), "Open Dashboard in browser");

    // The daemon comes up.
    healthy_ = true;
    std::ofstream(dir_ / "home" / ".zarno" / "runtime.json")
        << R"({"pid":4242,"port":)" << port_ << R"(,"version":"2.4.1","startedAt":"2026-01-01T00:00:00Z"})";
    ASSERT_TRUE(waitFor([&] { return act(tray::Item::Status)->text() == text("\u25CF Running"); }, 10s));
    EXPECT_EQ(icon.toolTip(), text("Zarno Vovuziv \u2014 Running"));
    for (auto i : {tray::Item::Projects, tray::Item::Dashboard, tray::Item::Console, tray::Item::Settings}) {
        EXPECT_TRUE(act(i)->isEnabled());
    }
    EXPECT_FALSE(act(tray::Item::StartDaemon)->isVisible());
    EXPECT_TRUE(act(tray::Item::StopDaemon)->isVisible());
    EXPECT_TRUE(act(tray::Item::StopDaemon)->isEnabled());
    ASSERT_TRUE(waitFor([&] { return shell.GetMonitor().Projects().size() == 2; }, 5s));

    // Dashboard opens the newest project's dashboard through the browser opener.
    act(tray::Item::Dashboard)->trigger();
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(dir_ / "xdg-open.args") ==
                   "http://127.0.0.1:" + std::to_string(port_) + "/dashboard/?projectPath=%2Fw%2FHarbour+Lights+%26+Co\n";
        },
        5s));

    // A right click on the icon in the tray opens the menu. Qt may have made a
    // new icon window since (it does when the tray host announces itself), so
    // look it up again.
    ASSERT_TRUE(waitFor([&] { return (iconWidget = trayIconWidget()) && embeddedInTray(iconWidget); }, 10s));
    QTest::mouseClick(iconWidget, Qt::RightButton, {}, QPoint(iconWidget->width() / 2, iconWidget->height() - 1));
    ASSERT_TRUE(waitFor([&] { return menu.isVisible(); }, 5s)) << "the menu did not open";
    waitFor([] { return false; }, 400ms);  // let it paint

    if (const char* out = std::getenv("ZARNO_TRAY_SCREENSHOT")) {
        paintDesktop();
        QScreen* screen = QGuiApplication::primaryScreen();
        QPixmap shot = screen->grabWindow(0);
        iconWidget = trayIconWidget();
        QRect iconRect = iconWidget ? QRect(iconWidget->mapToGlobal(QPoint(0, 0)), iconWidget->size()) : QRect();
        QRect area = menu.geometry().united(iconRect).adjusted(-200, -40, 40, 32).intersected(screen->geometry());
        EXPECT_TRUE(shot.copy(area).save(QString::fromUtf8(out), "PNG")) << out;
    }

    // The open menu follows the daemon into an error.
    healthy_ = false;
    ASSERT_TRUE(waitFor([&] { return act(tray::Item::Status)->text() == text("\u26A0 Error"); }, 10s));
    EXPECT_EQ(icon.toolTip(), text("Zarno Vovuziv \u2014 Error"));
    EXPECT_FALSE(act(tray::Item::Console)->isEnabled());
    EXPECT_TRUE(act(tray::Item::StartDaemon)->isVisible());
    EXPECT_FALSE(act(tray::Item::StopDaemon)->isVisible());
    menu.hide();

    // Start Daemon runs the control script on its own thread and shows Starting
    // (the next poll may turn it back into Error at once, so every title shown is kept).
    QStringList shown;
    auto recorder = QObject::connect(act(tray::Item::Status), &QAction::changed, act(tray::Item::Status),
                                     [&] { shown << act(tray::Item::Status)->text(); });
    act(tray::Item::StartDaemon)->trigger();
    EXPECT_TRUE(waitFor([&] { return readFile(dir_ / "zarnod-ctl.args") == "start\n"; }, 5s));
    EXPECT_TRUE(waitFor([&] { return shown.contains(text("\u25D0 Starting\u2026")); }, 5s)) << shown.join(", ").toStdString();
    QObject::disconnect(recorder);
}

// The real zarnod through the shipped control script: Start Daemon brings it
// up and the tray sees it Running; Stop Daemon ends it and removes its runtime file.
TEST_F(TrayWidget, StartsAndStopsTheRealDaemon) {
    const fs::path home = dir_ / "real-home";
    fs::create_directories(home);
    fs::copy_file(ZARNO_TRAY_CONTROL_SCRIPT, dir_ / "ctl" / "zarnod-ctl", fs::copy_options::overwrite_existing);
    // zarnod and the script find the user's directory through HOME, as they do for the user.
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ZARNOD_BIN", ZARNOD_PROGRAM, 1);
    tray::ShellSettings s = settings();
    s.monitor.homeDir = [home] { return std::optional<fs::path>(home); };
    s.launcher.scriptDir = dir_ / "ctl";
    {
        tray::TrayShell shell(s);
        shell.Start();
        auto act = [&](tray::Item i) { return shell.Action(i); };
        ASSERT_TRUE(waitFor([&] { return act(tray::Item::Status)->text() == text("\u25CB Stopped"); }, 5s));
        act(tray::Item::StartDaemon)->trigger();
        EXPECT_TRUE(waitFor([&] { return act(tray::Item::Status)->text() == text("\u25CF Running"); }, 20s))
            << act(tray::Item::Status)->text().toStdString();
        EXPECT_TRUE(fs::exists(home / ".zarno" / "runtime.json"));
        EXPECT_TRUE(act(tray::Item::StopDaemon)->isVisible());
        act(tray::Item::StopDaemon)->trigger();
        EXPECT_TRUE(waitFor([&] { return act(tray::Item::Status)->text() == text("\u25CB Stopped"); }, 20s));
        EXPECT_TRUE(waitFor([&] { return !fs::exists(home / ".zarno" / "runtime.json"); }, 10s));
        // Several polls later it is still Stopped: the daemon is gone, not restarting.
        waitFor([] { return false; }, 600ms);
        EXPECT_EQ(act(tray::Item::Status)->text(), text("\u25CB Stopped"));
    }
    ::setenv("HOME", oldHome.c_str(), 1);
    ::unsetenv("ZARNOD_BIN");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    VirtualDesktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "tray widget test: %s\n", desktop.error.c_str());
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!tray::WaitForSystemTray(10000)) {
        std::fprintf(stderr, "tray widget test: the tray host did not come up\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
