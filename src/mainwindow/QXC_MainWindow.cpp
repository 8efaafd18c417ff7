#include "mainwindow/QXC_MainWindow.h"

#include "cloud/ZNBService.h"
#include "common/Constants.h"
#include "core/Globals.h"

QXC_MainWindow::QXC_MainWindow(QWidget* parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags) {
    service_ = new ZNBService(this);
    service_->SetMainWindow(this, [this] { return signed_in_; });
    service_->Init();
    setWindowTitle(IsHostline() ? kProductNameHostline : kProductNameTeamline);
    resize(960, 640);
    // Last step of the set-up: workers may reach the window from now on.
    SetMainWindow(this);
}

QXC_MainWindow::~QXC_MainWindow() {
    // Workers must not reach a window that is gone (and its service with it).
    ClearMainWindow(this);
}

void QXC_MainWindow::ReloadUriLaunch() {
    ++reload_uri_launch_calls_;
}

void QXC_MainWindow::CheckUuidReset() {
    ++check_uuid_reset_calls_;
}

void QXC_MainWindow::PresenterWindowClose_slot(std::weak_ptr<Session>, std::string) {
    ++presenter_close_calls_;
}

bool QXC_MainWindow::IsSessionWindowActive(std::weak_ptr<Session>) { return session_window_active_; }
