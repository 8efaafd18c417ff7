#include "core/GlobalObjects.h"

#include <unistd.h>

#include <mutex>

#include "core/ClientData.h"
#include "core/Xcb.h"
#include "common/Logger.h"
#include "common/UserSettings.h"

namespace {

// Released at exit in the reverse order of these definitions: X11 access
// last.
std::mutex g_xcbMutex;
std::shared_ptr<Xcb> g_xcb;
std::mutex g_clientDataMutex;
std::shared_ptr<ClientData> g_clientData;

}  // namespace

std::weak_ptr<ClientData> GetClientData() {
    std::lock_guard<std::mutex> lock(g_clientDataMutex);
    if (!g_clientData)
        g_clientData = std::make_shared<ClientData>();
    return g_clientData;
}

std::weak_ptr<Xcb> GetXcb() {
    std::lock_guard<std::mutex> lock(g_xcbMutex);
    if (!g_xcb) {
        g_xcb = std::make_shared<Xcb>();
        g_xcb->connect(nullptr);
        if (g_xcb->has_error()) {
            LOG_ERROR("Xcb connect failed");
            if (auto logger = GetLogger().Get())
                logger->flush();
            // Other threads still use the process-wide objects: end without
            // running their destructors.
            _exit(1);
        }
    }
    return g_xcb;
}

void ReleaseXcb() {
    std::lock_guard<std::mutex> lock(g_xcbMutex);
    if (g_xcb)
        g_xcb->disconnect();
    g_xcb.reset();
}
