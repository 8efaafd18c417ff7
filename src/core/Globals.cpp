/*
 * Holds the process's main window pointer and the function that makes such a window. The pointer
 * is atomic and not owned here; the maker is guarded by a mutex.
 */
#include "core/Globals.h"

#include <atomic>
#include <mutex>

#include "core/IMainWindowHost.h"

namespace {
std::atomic<IMainWindowHost*> g_mainWindow{nullptr};
std::mutex g_makerMutex;
MainWindowMaker g_maker;
}  // namespace

void SetMainWindow(IMainWindowHost* window) {
    g_mainWindow.store(window);
}

void ClearMainWindow(IMainWindowHost* window) {
    g_mainWindow.compare_exchange_strong(window, nullptr);
}

IMainWindowHost* GetMainWindow() {
    return g_mainWindow.load();
}

void SetMainWindowMaker(MainWindowMaker maker) {
    std::lock_guard<std::mutex> lock(g_makerMutex);
    g_maker = std::move(maker);
}

std::unique_ptr<IMainWindowHost> MakeMainWindow(bool headless) {
    // The maker is copied under the lock and called after its release, so it may itself call
    // SetMainWindowMaker without deadlock.
    MainWindowMaker maker;
    {
        std::lock_guard<std::mutex> lock(g_makerMutex);
        maker = g_maker;
    }
    return maker ? maker(headless) : nullptr;
}
