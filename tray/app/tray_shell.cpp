/*
 * Ties a tray icon and its menu to a daemon monitor. Status changes come in through the monitor's
 * callback, are queued to the Qt thread, merged into state_ and then written to the menu actions
 * and tooltip by apply(). Clicks go the other way: ClickFor turns the item and the monitor's
 * current values into a Click, and onClick carries it out through the launcher, the monitor or Qt.
 * The constructor wires the parts together; Start() shows the icon and starts the monitor.
 */
#include "tray/app/tray_shell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QThread>

#include <thread>

#ifndef ZARNO_MANAGER_ABOUT_URL
#define ZARNO_MANAGER_ABOUT_URL ""
#endif

namespace tray {

std::string DefaultAboutUrl() { return ZARNO_MANAGER_ABOUT_URL; }

bool WaitForSystemTray(int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    // The tray is checked before the clock, so one that is already there gives true even with a
    // timeout of 0. Events are handled here because main() calls this before exec(). The wait can
    // overrun: a round begun at 2990 of 3000 ms still sleeps its 50 ms.
    while (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (clock.elapsed() >= timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

TrayShell::TrayShell(ShellSettings settings) : settings_(std::move(settings)) {
    context_ = std::make_unique<QObject>();
    menu_ = std::make_unique<QMenu>();
    icon_ = std::make_unique<QSystemTrayIcon>();
    // Shared with the control function below, which a detached thread may still be running after
    // the shell is gone.
    launcher_ = std::make_shared<Launcher>(settings_.launcher);
    auto http = settings_.http ? settings_.http : MakeCurlClient(kRequestTimeout);
    // Script errors and output are not shown: the next polls tell the real state.
    Monitor::ControlFunc control = [launcher = launcher_](std::string_view action) {
        (void)launcher->RunControl(action);
    };
    monitor_ = std::make_shared<Monitor>(std::move(http), std::move(control), settings_.monitor);
}

TrayShell::~TrayShell() {
    // The change callback captures a raw this, and a detached start or stop thread can keep the
    // monitor alive longer than the shell, so the callback has to be cleared here.
    monitor_->Stop();
    monitor_->ClearOnChange();
    icon_->hide();
    // Queued updates still pending for context_ are dropped with it.
}

void TrayShell::Start() {
    QIcon image;
    for (int size : {16, 32, 48}) image.addFile(QString(":/zarno-manager/icon-%1.png").arg(size), QSize(size, size));
    icon_->setIcon(image);
    icon_->setToolTip(QString::fromStdString(TrayTooltip(Status::Stopped)));

    menu_->setToolTipsVisible(true);
    for (const ItemSpec& spec : MenuLayout()) {
        if (spec.separatorBefore) menu_->addSeparator();
        QAction* action = menu_->addAction(QString::fromUtf8(spec.title.data(), static_cast<qsizetype>(spec.title.size())));
        action->setToolTip(QString::fromUtf8(spec.tooltip.data(), static_cast<qsizetype>(spec.tooltip.size())));
        Item item = spec.item;
        QObject::connect(action, &QAction::triggered, context_.get(), [this, item] { onClick(item); });
        actions_[static_cast<std::size_t>(item)] = action;
    }
    // apply() looks up an action for each layout item, so the loop above must have filled actions_
    // first.
    state_ = InitialMenuState();
    apply();
    icon_->setContextMenu(menu_.get());
    // A plain click opens the same menu: most Linux tray hosts only pass right
    // clicks to the context menu.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, context_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
                     });
    icon_->show();

    QObject* receiver = context_.get();
    // Set before the monitor starts, so the first change is not missed. The queued call runs
    // showStatus on the receiver's thread, whichever thread reports the status, because widgets
    // may only be touched there.
    monitor_->SetOnChange([this, receiver](Status status) {
        QMetaObject::invokeMethod(receiver, [this, status] { showStatus(status); }, Qt::QueuedConnection);
    });
    monitor_->Start();
}

void TrayShell::showStatus(Status status) {
    state_ = ApplyStatus(std::move(state_), status);
    apply();
}

void TrayShell::apply() {
    for (const ItemSpec& spec : MenuLayout()) {
        QAction* action = Action(spec.item);
        const ItemState& s = state_[spec.item];
        action->setEnabled(s.enabled);
        action->setVisible(s.visible);
    }
    Action(Item::Status)->setText(QString::fromStdString(state_.statusTitle));
    icon_->setToolTip(QString::fromStdString(state_.tooltip));
}

void TrayShell::onClick(Item item) {
    std::string about = settings_.aboutUrl;
    Click click = ClickFor(item, monitor_->Port(), monitor_->Projects(), about);
    switch (click.kind) {
        case Click::Kind::Nothing: break;
        case Click::Kind::OpenUrl: (void)launcher_->OpenUrl(click.url); break;
        case Click::Kind::StartDaemon:
            // Runs off the GUI thread so that a slow control script cannot freeze the menu. The
            // thread holds its own reference to the monitor and never touches this.
            std::thread([monitor = monitor_] { monitor->StartDaemon(); }).detach();
            break;
        case Click::Kind::StopDaemon:
            std::thread([monitor = monitor_] { monitor->StopDaemon(); }).detach();
            break;
        case Click::Kind::ShowAbout: {
            std::string version = monitor_->Version();
            QString text = QStringLiteral("Zarno Vovuziv tray manager\n\nShows the state of the local zarnod daemon, "
                                          "starts and stops it, and opens its pages in the browser.");
            if (!version.empty()) text += QStringLiteral("\n\nDaemon version: ") + QString::fromStdString(version);
            QMessageBox::about(nullptr, QStringLiteral("About Zarno Vovuziv"), text);
            break;
        }
        case Click::Kind::Quit:
            if (!quitting_) {
                quitting_ = true;
                QCoreApplication::quit();
            }
            break;
    }
}

}  // namespace tray
