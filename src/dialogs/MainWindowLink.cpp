#include "dialogs/MainWindowLink.h"

#include <QMetaObject>

#include "cloud/ZNBService.h"
#include "common/Logger.h"
#include "core/Globals.h"

ZNBService* MainWindowLink::Service(ZNBService* given) {
    if (given)
        return given;
    return qobject_cast<ZNBService*>(GetMainWindowService());
}

bool MainWindowLink::ConnectToAqxs(ZNBService* service, const std::string& code) {
    QObject* window = service ? service->MainWindow() : nullptr;
    if (!window) {
        LOG_ERROR("No main window to connect with");
        return false;
    }
    const bool invoked = QMetaObject::invokeMethod(window, "ConnectToAqxs", Qt::DirectConnection,
                                                   Q_ARG(std::string, code));
    if (!invoked)
        LOG_ERROR("The main window cannot start an attended-support connection");
    return invoked;
}
