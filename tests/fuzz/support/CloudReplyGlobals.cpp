// The process objects the cloud service's reply readers reach, for the fuzz
// target: a real state store kept for the whole run, the user settings file
// placed in a private temporary folder (the region readers store what they
// read there; the folder goes at exit).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/AppDir.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"

std::weak_ptr<ClientData> GetClientData() {
    static const std::shared_ptr<ClientData> store = std::make_shared<ClientData>();
    return store;
}

// The user settings file goes to a private temporary folder, made before the
// first input and removed at exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A plain array, so the exit handler never reads a destroyed string.
    static char dir[] = "/tmp/cloud_reply_fuzz.XXXXXX";
    if (!::mkdtemp(dir)) {
        SetAppDir("/nonexistent");
        return 0;
    }
    // Only this run's own folder, made just above.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    SetAppDir(dir);
    return 0;
}
