/*
 * Sets up the main window: the service client is created as its Qt child, so it is deleted with
 * the window, and two counters record calls.
 */
#include "QXC_MainWindow.h"

#include "ZNBService.h"
#include "common/Constants.h"
#include "common/Globals.h"

QXC_MainWindow::QXC_MainWindow(QWidget* parent, Qt::WindowFlags flags) : QMainWindow(parent, flags) {
    service_ = new ZNBService(this);
    setWindowTitle(IsHostline() ? kProductNameHostline : kProductNameTeamline);
    resize(960, 640);
    SetMainWindow(this);
}

QXC_MainWindow::~QXC_MainWindow() = default;

void QXC_MainWindow::ReloadUriLaunch() { ++reload_uri_launch_calls_; }

void QXC_MainWindow::CheckUuidReset() { ++check_uuid_reset_calls_; }
