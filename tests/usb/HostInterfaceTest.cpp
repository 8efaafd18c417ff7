// A host that loads the built library with dlopen, as the USB service does,
// and drives it only through its exports.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QXUsbStubCtrl.h"
#include "TestSupport.h"

namespace {

using QXUsbStubCtrl::DeviceInfo;
using QXUsbStubCtrl::RESULT;

// Each thread of the process has one entry in this directory, so the entry count is the thread
// count. The lifecycle test compares it before init and after release to show that no library
// thread is left running.
int TaskCount() {
    // A sanitizer runtime starts a helper thread with the first thread of
    // the process; start one first so that counts compare like with like.
    static bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    // The "." and ".." entries are skipped by their first character; the others are named by
    // thread number.
    while (struct dirent* e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

// A failed nm run is recorded but does not stop the test, which then goes on to compare whatever
// was printed.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    auto result = testsupport::RunChild({"/usr/bin/nm", "-D", "--defined-only", library});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::set<std::string> names;
    for (const std::string& line : testsupport::SplitLines(result.out)) {
        std::istringstream words(line);
        std::string address, kind, name;
        // A defined symbol prints as address, kind letter and name. Lines with fewer than three
        // words add nothing.
        if (words >> address >> kind >> name)
            names.insert(name);
    }
    return names;
}

const std::set<std::string> kExports = {
    "QxuscInit",   "QxuscDeviceChanged",   "QxuscGetDeviceList", "QxuscAttach",
    "QxuscDetach", "QxuscHandleDeviceMsg", "QxuscRelease",       "main_getState"};

TEST(HostInterface, ReleaseLibraryExportsExactlyTheEightFunctions) {
    // Comparing whole sets fails on an extra export as well as on a missing one, so an
    // accidentally visible helper function is caught too.
    EXPECT_EQ(DefinedDynamicSymbols(testsupport::BinDir() + "/libQXUsbStubCtrl.so"), kExports);
    std::set<std::string> test = kExports;
    test.insert("QxuscTestSetPlatform");
    EXPECT_EQ(DefinedDynamicSymbols(std::string(TEAMLINE_TESTLIB_DIR) + "/libQXUsbStubCtrl.so"),
              test);
}

// Receiver behind the void pointer handed to init. The mutex guards both vectors, so callbacks may
// append from different threads.
struct Host {
    std::mutex mutex;
    std::vector<std::string> logs;
    std::vector<int> types;
    // Static, so that its address fits a plain C callback; the instance comes back through p. The
    // text is copied into a std::string and does not depend on the caller's buffer afterwards.
    static void Log(const char* text, void* p) {
        Host* h = static_cast<Host*>(p);
        std::lock_guard<std::mutex> lock(h->mutex);
        h->logs.push_back(text);
    }
    static void Msg(MSG_HEADER* msg, void* p) {
        Host* h = static_cast<Host*>(p);
        std::lock_guard<std::mutex> lock(h->mutex);
        h->types.push_back(msg->type);
    }
};

// The pointer types come from the header through decltype, which does not evaluate its operand.
// The test therefore needs no link to the exports, and a changed signature in the header carries
// over to the calls.
struct Library {
    // Null after a failed load. The function pointers are then unset, so check this before calling
    // through them.
    void* handle = nullptr;
    decltype(&QxuscInit) init;
    decltype(&QxuscDeviceChanged) deviceChanged;
    decltype(&QxuscGetDeviceList) getDeviceList;
    decltype(&QxuscAttach) attach;
    decltype(&QxuscDetach) detach;
    decltype(&QxuscHandleDeviceMsg) handleDeviceMsg;
    decltype(&QxuscRelease) release;
    decltype(&main_getState) getState;

    explicit Library(const std::string& path) {
        // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps
        // the library's symbols out of the lookup of other modules.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        init = reinterpret_cast<decltype(init)>(dlsym(handle, "QxuscInit"));
        deviceChanged =
            reinterpret_cast<decltype(deviceChanged)>(dlsym(handle, "QxuscDeviceChanged"));
        getDeviceList =
            reinterpret_cast<decltype(getDeviceList)>(dlsym(handle, "QxuscGetDeviceList"));
        attach = reinterpret_cast<decltype(attach)>(dlsym(handle, "QxuscAttach"));
        detach = reinterpret_cast<decltype(detach)>(dlsym(handle, "QxuscDetach"));
        handleDeviceMsg =
            reinterpret_cast<decltype(handleDeviceMsg)>(dlsym(handle, "QxuscHandleDeviceMsg"));
        release = reinterpret_cast<decltype(release)>(dlsym(handle, "QxuscRelease"));
        getState = reinterpret_cast<decltype(getState)>(dlsym(handle, "main_getState"));
    }
    ~Library() {
        if (handle)
            dlclose(handle);
    }
    // Every call but init and release, with the results they give.
    std::vector<RESULT> OtherCalls() {
        // A valid count pointer keeps the missing init as the only reason for an error.
        int count = 0;
        MSG_HEADER msg = {};
        msg.type = 200;
        // Braced lists are evaluated left to right, so the calls run in the order written and give
        // five results, the length of notInit.
        return {deviceChanged(), getDeviceList(nullptr, &count), attach(1), detach(1),
                handleDeviceMsg(&msg)};
    }
};

TEST(HostInterface, LifecycleThroughTheExports) {
    Library lib(testsupport::BinDir() + "/libQXUsbStubCtrl.so");
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    const std::vector<RESULT> notInit(5, QXUsbStubCtrl::RESULT_ERROR_NOT_INIT);
    EXPECT_EQ(lib.OtherCalls(), notInit);
    lib.release();  // does nothing before init

    // Taken after loading but before init, so a later difference comes from the span between init
    // and release.
    int tasksBefore = TaskCount();
    Host first, second;
    ASSERT_EQ(lib.init(4, Host::Log, Host::Msg, &first), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(lib.init(4, Host::Log, Host::Msg, &second), QXUsbStubCtrl::RESULT_ERROR_INIT_TWICE);

    // Starts at a value other than zero so that the zero expected below must have been written by
    // the call.
    int count = 99;
    EXPECT_EQ(lib.getDeviceList(nullptr, nullptr), QXUsbStubCtrl::RESULT_ERROR_INVALID_PARAM);
    EXPECT_EQ(lib.handleDeviceMsg(nullptr), QXUsbStubCtrl::RESULT_ERROR_INVALID_PARAM);
    EXPECT_EQ(lib.getDeviceList(nullptr, &count), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(count, 0);
    // Both calls return OK for an address although the device list is empty, so the result does
    // not say that such a device exists.
    EXPECT_EQ(lib.detach(1234), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(lib.attach(1234), QXUsbStubCtrl::RESULT_OK);

    // The first callbacks stay: an unknown message is logged to them.
    MSG_HEADER msg = {};
    msg.type = 200;
    EXPECT_EQ(lib.handleDeviceMsg(&msg), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(first.logs.back(),
              "Warning, this server has received an unknown message of type 200");
    EXPECT_TRUE(second.logs.empty());
    EXPECT_TRUE(first.types.empty());
    MAIN_STATE* state = lib.getState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->devnodePath, nullptr);
    EXPECT_EQ(state->passedInKernelVersion[0], '\0');

    lib.release();
    // Counted right after release returns, so the library's threads must have ended by then.
    EXPECT_EQ(TaskCount(), tasksBefore);
    EXPECT_EQ(lib.OtherCalls(), notInit);
    lib.release();

    // A new start works like the first.
    ASSERT_EQ(lib.init(4, Host::Log, Host::Msg, &second), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(lib.handleDeviceMsg(&msg), QXUsbStubCtrl::RESULT_OK);
    // Stops the test on an empty vector, where back() would be undefined.
    ASSERT_FALSE(second.logs.empty());
    EXPECT_EQ(second.logs.back(),
              "Warning, this server has received an unknown message of type 200");
    lib.release();
    EXPECT_EQ(TaskCount(), tasksBefore);
}

}  // namespace
