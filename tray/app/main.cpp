// zarno-manager: a tray icon that watches the local zarnod daemon.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>

#include "tray/app/tray_shell.h"

namespace {

constexpr char kNoTray[] =
    "Error: no system tray is available. zarno-manager lives in the system tray (notification area): "
    "start a tray host or use a desktop that has one, then start zarno-manager again.";

// Shows why the program ends: on standard error, and in a box on a real screen
// (a program started from a desktop menu has nobody reading its standard error).
int refuseWithoutTray() {
    std::fprintf(stderr, "%s\n", kNoTray);
    QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Zarno Vovuziv"), QString::fromUtf8(kNoTray + 7));
        QTimer::singleShot(60000, &box, &QMessageBox::reject);  // never linger unseen for ever
        box.exec();
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zarno-manager"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zarno Vovuziv"));
    QApplication::setQuitOnLastWindowClosed(false);
    // A tray host started with the session may come up a moment after us.
    if (!tray::WaitForSystemTray(3000)) return refuseWithoutTray();

    tray::ShellSettings settings;
    settings.aboutUrl = tray::DefaultAboutUrl();
    tray::TrayShell shell(std::move(settings));
    shell.Start();
    return QApplication::exec();
}
