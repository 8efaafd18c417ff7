// Entry of the program. The start-up sequence lives in Startup.cpp, where the
// tests reach it; the main window is made here, the one place that knows it.
#include "core/Globals.h"
#include "core/Startup.h"
#include "mainwindow/QXC_MainWindow.h"

int main(int argc, char* argv[]) {
    SetMainWindowMaker([](bool headless) -> std::unique_ptr<IMainWindowHost> {
        return std::make_unique<QXC_MainWindow>(nullptr, headless);
    });
    return StartupMain(argc, argv);
}
