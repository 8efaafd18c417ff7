// Entry of the program: decides the data folder, opens the settings and the
// log, and shows the main window.
#include "QXC_MainWindow.h"
#include "common/AppDir.h"
#include "common/Globals.h"
#include "common/Logger.h"
#include "common/UserSettings.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    SetAppDir(DefaultAppDir());
    GetUserSettings();
    int rc = 0;
    {
        QApplication app(argc, argv);
        AppLogger& logger = GetLogger();
        if (auto settings = GetUserSettings().lock(); settings && settings->Contains("LogLevel"))
            logger.SetLoggerLevel(settings->Value("LogLevel").toString().toInt());
        LOG_INFO("Corvantis Teamline {} ({}) starting, data folder {}", TEAMLINE_VERSION, TEAMLINE_REVISION,
                 GetAppDir());
        QXC_MainWindow window;
        window.show();
        rc = app.exec();
    }
    spdlog::shutdown();
    return rc;
}
