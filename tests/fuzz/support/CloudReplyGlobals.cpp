// The process objects the cloud service's reply readers reach, for the fuzz
// target: a real state store kept for the whole run, the user settings file
// placed in a private temporary folder (the readers only read it, so the
// folder stays empty), and the program kind that the main window would
// otherwise answer.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ClientData.h"
#include "common/GlobalObjects.h"
#include "common/Globals.h"

std::weak_ptr<ClientData> GetClientData() {
    static const std::shared_ptr<ClientData> store = std::make_shared<ClientData>();
    return store;
}

std::string GetAppDir() {
    // A plain array, so the exit handler never reads a destroyed string.
    static char dir[] = "/tmp/cloud_reply_fuzz.XXXXXX";
    static const bool made = [] {
        if (!::mkdtemp(dir))
            return false;
        // Nothing is written there, so the empty folder goes at exit.
        std::atexit([] { ::rmdir(dir); });
        return true;
    }();
    return made ? std::string(dir) : std::string("/nonexistent");
}

bool IsHostline() {
    return false;
}
