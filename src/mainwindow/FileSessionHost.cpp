/*
 * Passes these calls straight to the main window on the caller's thread, moving the UUID and path
 * strings on to spare a second copy.
 */
#include "mainwindow/FileSessionHost.h"

#include "mainwindow/ISessionMgrHost.h"

void FileSessionHost::ShowErrorDialog(const std::string errMsg) { main_.ShowErrorDialog(errMsg); }

void FileSessionHost::StopFTC_slot(std::string uuid) { main_.StopFTC_slot(std::move(uuid)); }

void FileSessionHost::CloseFTC_slot(std::string uuid) { main_.CloseFTC_slot(std::move(uuid)); }

void FileSessionHost::OpenPrintDialog_slot(std::string path) {
    main_.OpenPrintDialog_slot(std::move(path));
}

void FileSessionHost::UpdateSessionLog() { main_.UpdateSessionLog(); }
