/*
 * Recognises a launch link, splits its query into key=value pieces and puts them into the client
 * state store. ParseURI then asks CheckUriConfig whether the link only configures the program, and
 * turns that answer round for its caller.
 */
#include "core/LaunchLink.h"

#include <QMetaObject>
#include <QWidget>
#include <cctype>
#include <climits>
#include <cstring>

#include "common/CrossThread.h"
#include "common/DeviceIdentity.h"
#include "common/Formatting.h"
#include "common/LaunchLinkKeys.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"

bool IsUriLaunch(int argc, char** argv) {
    if (argc < 2 || !argv || !argv[1])
        return false;
    const std::string argument = argv[1];
    // The scheme may stand anywhere in the argument, not only at its start.
    for (const std::string& scheme : kUriSchemeList)
        if (argument.find(scheme) != std::string::npos)
            return true;
    return false;
}

bool LaunchUri(const std::string& link) {
    return ParseURI(link);
}

bool ParseURI(const std::string& link) {
    auto store = GetClientData().lock();
    // Clearing comes before the split, so a malformed link cannot leave an earlier link's
    // parameters behind.
    if (store)
        store->ClearUriParams();
    std::string query;
    if (!SplitUriQuery(link, query))
        return false;
    const std::vector<std::string> pieces = SplitString(query, "&");
    LOG_DEBUG("Uri list:");
    for (const std::string& piece : pieces) {
        std::string key, value;
        // A piece without "=" may be the tail of a value that held an
        // encoded "&": it is not shown.
        if (!SplitUriPiece(piece, key, value)) {
            LOG_DEBUG("***");
            // Pieces before the malformed one stay stored.
            return false;
        }
        LOG_DEBUG("{}", MaskUriPiece(piece));
        if (store)
            store->SetUriParam(key, value);
    }
    return !CheckUriConfig();
}

bool CheckUriConfig() {
    auto store = GetClientData().lock();
    if (!store || !store->HasUriParam(kUriResetUuid))
        return false;
    const std::optional<int32_t> value = ReadLeadingDecimal(store->GetUriParam(kUriResetUuid));
    // The key alone makes it a configuration link; the value decides about the new id. With
    // "resetuuid=2" the id stays, this function returns true and ParseURI false.
    if (value && *value == 1) {
        const std::string uuid = GenerateUuidString();
        if (auto settings = GetUserSettings().lock())
            settings->SetValue(QStringLiteral("Uuid"), QString::fromStdString(uuid));
        LOG_INFO("*** generate new uuid ***");
        // The id is stored before the window is told, and without a signed-in window storing it is
        // all that happens.
        IMainWindowHost* window = GetMainWindow();
        if (window && window->IsSignedIn())
            crossthread::Post(
                window->Widget(), [window] { window->CheckUuidReset(); });
    }
    return true;
}
