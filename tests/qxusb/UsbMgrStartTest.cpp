// Loading and releasing the USB library: the service as a child without or
// with an incomplete library, and the core in process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "ServiceProcess.h"
#include "UsbMgrTestSupport.h"

using namespace usbtest;

namespace {

// Checks how the service loads, initialises and releases its USB library. The first test runs a
// copy of the executable in its own temporary directory and judges it from outside, by exit
// status, stderr and log file. The others build a CUsbMgr in process and open the same library
// file first through LibraryHandle, so the test and the manager share one loaded copy and its call
// counters. That handle must outlive the manager, because the release count is read after the
// manager is gone.
struct StartCase {
    const char* mode;
    const char* library;  // copied beside the service, or null
    // An empty text matches any output, since find("") returns 0, so such a case makes no demand
    // on stderr.
    const char* stderr_text;
    const char* log_file;
    const char* log_text;
};

TEST(UsbMgrStartTest, ServiceEndsWithStatusOneWithoutAUsableLibrary) {
    const StartCase cases[] = {
        {"stub", nullptr, "libQXUsbStubCtrl.so: cannot open shared object file", "QXUsbStub.log",
         "[UsbMgr] Found no libQXUsbStubCtrl.so"},
        {"vhci", nullptr, "libQXUsbVhciCtrl.so: cannot open shared object file", "QXUsbVhci.log",
         "[UsbMgr] Found no libQXUsbVhciCtrl.so"},
        {"stub", "/norelease/libQXUsbStubCtrl.so", "", "QXUsbStub.log",
         "[UsbMgr] Failed to find QxuscRelease()"},
        {"stub", "/noinit/libQXUsbStubCtrl.so", "", "QXUsbStub.log",
         "[UsbMgr] Failed to find QxuscInit()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.library ? c.library : ""));
        testsupport::TempDir temp;
        const std::string exe = temp / "QXUsb";
        std::filesystem::copy_file(testsupport::BinDir() + "/QXUsb", exe);
        // The target name can be fixed because the cases that supply a library all run in stub
        // mode.
        if (c.library)
            std::filesystem::copy_file(FakeDir() + c.library, temp / "libQXUsbStubCtrl.so");
        qxtest::ChildProcess child;
        child.Start({exe, "--mode", c.mode, "--unix", qxtest::UniqueName("start")}, temp.path());
        const int status = child.Wait();
        // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal stops
        // the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status));
        EXPECT_NE(std::string::npos, child.Err().find(c.stderr_text)) << child.Err();
        const std::string log = testsupport::ReadFile(temp / ("log/" + std::string(c.log_file)));
        EXPECT_NE(std::string::npos, log.find(c.log_text)) << log;
        EXPECT_EQ(std::string::npos, log.find("Listening on")) << log;
    }
}

TEST(UsbMgrStartTest, MissingLastSymbolFailsInitWithoutCrashing) {
    qxtest::CapturedLog log;
    LibraryHandle lib(FakeDir() + "/norelease/libQXUsbStubCtrl.so");
    CUsbMgr mgr(USB_SERVICE_TYPE_STUB, FakeDir() + "/norelease");
    EXPECT_EQ(-1, mgr.Init());
    EXPECT_TRUE(log.Contains("[UsbMgr] Failed to find QxuscRelease()"));
    EXPECT_EQ(-1, mgr.Init());
    // Still zero after two Init() calls: the missing release symbol is noticed before the
    // library's own init is called.
    EXPECT_EQ(0, lib.Get<FakeStubState>("FakeStubGetState")->init_calls);
}

TEST(UsbMgrStartTest, LibraryInitFailureRetriesWithoutReloading) {
    qxtest::CapturedLog log;
    LibraryHandle lib(FakeDir() + "/libQXUsbStubCtrl.so");
    FakeStubState* state = lib.Get<FakeStubState>("FakeStubGetState");
    {
        // The inner scope destroys the manager while lib still keeps the library, and thus state,
        // loaded.
        CUsbMgr mgr(USB_SERVICE_TYPE_STUB, FakeDir());
        state->init_result = -6;
        EXPECT_EQ(-1, mgr.Init());
        EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] StubCtrl Init() failed: -6"));
        state->init_result = 0;
        EXPECT_EQ(0, mgr.Init());
        // 2 is the answer once initialised. The library's init count stays at 2, one for the -6
        // attempt and one for the success, so this third call never reached it.
        EXPECT_EQ(2, mgr.Init());
        EXPECT_EQ(2, state->init_calls);
        EXPECT_EQ(4, state->max_binding);
        // The library's log lines carry the service's tags.
        state->Log("hello from the library");
        EXPECT_TRUE(log.Contains("[UsbMgr] [STUB][StubCtrl] hello from the library"));
        CUsbMgr::OnCallbackStubLog(nullptr, &mgr);
        EXPECT_TRUE(log.Contains("[UsbMgr] OnCallbackStubLog() null log_str or param"));
        EXPECT_EQ(0, state->release_calls);
    }
    EXPECT_EQ(1, state->release_calls);
}

TEST(UsbMgrStartTest, VhciLibraryLogAndRelease) {
    qxtest::CapturedLog log;
    LibraryHandle lib(FakeDir() + "/vhci/libQXUsbVhciCtrl.so");
    FakeVhciState* state = lib.Get<FakeVhciState>("FakeVhciGetState");
    {
        CUsbMgr mgr(USB_SERVICE_TYPE_VHCI, FakeDir() + "/vhci");
        EXPECT_EQ(0, mgr.Init());
        // Calls the logger the way the library would, handing back the param stored with it.
        state->log("attached", state->param);
        EXPECT_TRUE(log.Contains("[UsbMgr] [VHCI][VhciCtrl] attached"));
    }
    EXPECT_EQ(1, state->release_calls);
}

}  // namespace
