#include "common/Globals.h"

#include <atomic>
#include <mutex>

#include "QXC_MainWindow.h"
#include "ZNBService.h"
#include "common/AppDir.h"
#include "common/SettingKeys.h"
#include "common/UserSettings.h"

namespace {
std::atomic<QXC_MainWindow*> g_mainWindow{nullptr};
std::mutex g_dirMutex;
std::string g_appDir;
std::string g_exeDir;
bool g_exeDirSet = false;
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

void SetAppDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_appDir = dir;
}

std::string GetAppDir() {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    return g_appDir;
}

void SetExeDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_exeDir = dir;
    g_exeDirSet = true;
}

std::string GetExeDir() {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    if (!g_exeDirSet) {
        g_exeDir = ExecutableDir();
        g_exeDirSet = true;
    }
    return g_exeDir;
}

bool IsHostline() {
    auto settings = GetUserSettings().lock();
    return settings && settingkeys::ReadSetting(*settings, settingkeys::kHostLine);
}
