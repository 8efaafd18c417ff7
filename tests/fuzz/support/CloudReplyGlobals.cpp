// The process objects the cloud service's reply readers reach, for the fuzz
// target: a real state store kept for the whole run, and the user settings
// file placed in a private temporary folder (the region readers store what
// they read there; the folder goes at exit). The edition switch is the real
// one: the fresh settings file selects the cloud edition.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "common/AppDir.h"

std::weak_ptr<ClientData> GetClientData() {
    static const std::shared_ptr<ClientData> store = std::make_shared<ClientData>();
    return store;
}

namespace {
std::string MakeFuzzAppDir() {
    // A plain array, so the exit handler never reads a destroyed string.
    static char dir[] = "/tmp/cloud_reply_fuzz.XXXXXX";
    static const bool made = [] {
        if (!::mkdtemp(dir))
            return false;
        // Only this run's own folder, made just above.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        return true;
    }();
    return made ? std::string(dir) : std::string("/nonexistent");
}

}  // namespace

// libFuzzer calls this once before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetAppDir(MakeFuzzAppDir());
    return 0;
}
