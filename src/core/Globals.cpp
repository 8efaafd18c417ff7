#include "core/Globals.h"

#include <atomic>

#include "mainwindow/QXC_MainWindow.h"
#include "cloud/ZNBService.h"

namespace {
std::atomic<QXC_MainWindow*> g_mainWindow{nullptr};
}  // namespace

void SetMainWindow(QXC_MainWindow* window) {
    g_mainWindow.store(window);
}

void ClearMainWindow(QXC_MainWindow* window) {
    g_mainWindow.compare_exchange_strong(window, nullptr);
}

QXC_MainWindow* GetMainWindow() {
    return g_mainWindow.load();
}

QObject* GetMainWindowService() {
    QXC_MainWindow* window = g_mainWindow.load();
    return window ? static_cast<QObject*>(window->Service()) : nullptr;
}
