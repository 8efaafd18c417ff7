// A message from the host as the USB sharing library's interface takes it
// (QxuscHandleDeviceMsg): the type's payload check, then the type's handler
// with every read it makes of the payload, and the reply it sends back. Each
// input runs twice: once as it stands on a platform table without any
// device (the library's "no such device" answers), and once addressed to a
// composite device bound on the simulated bus, so that transfers are cut
// into URBs, iso packets are grouped by the peer's lengths, in-flight URBs
// are counted and iso replies compacted.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "QXUsbStubCtrl.h"
#include "configmanager.h"
#include "globals.h"
#include "msghandler.h"
#include "UsbSim.h"
#include "devicemanager.h"
#include "eventmanager_linux.h"
#include "usb_platform.h"

extern "C" void QxuscTestSetPlatform(const USB_PLATFORM* table);

namespace {

void DropLog(const char*, void*) {}

// Every reply is read whole, so a reply whose header declares more than was
// allocated for it is caught.
void ReadReply(MSG_HEADER* msg, void*) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof(MSG_HEADER) + msg->size; ++i)
        sum ^= bytes[i];
    volatile uint8_t sink = sum;
    (void)sink;
}

// The simulated bus with one composite device (bulk, interrupt and the
// endpoints the peer names), made once for the whole run.
std::unique_ptr<usbsim::Bus> g_bus;
usbsim::DevicePlan g_plan;
uint32_t g_device = 0;

// Hands the device to the device manager as the event monitor would.
void PlugDevice() {
    std::vector<uint8_t> descriptors(kDescriptorsSize, 0);
    std::memcpy(descriptors.data(), g_plan.descriptors.data(), g_plan.descriptors.size());
    const std::string devPath = g_bus->SysPath(g_plan.name);
    DEVICE* d = Devicemanager_takeDevice(g_device, devPath.c_str(), "Sim Maker", "Sim composite",
                                         2, reinterpret_cast<const char*>(descriptors.data()), "",
                                         2, 0, nullptr, 0, nullptr, 0, 0);
    DEVICE_EXTRAS extras;
    std::memset(&extras, 0, sizeof(extras));
    const std::string node = g_bus->NodePath(g_plan.name);
    extras.fd = Platform_get()->nodeOpen(node.c_str(), O_RDWR);
    extras.hubFd = -1;
    std::snprintf(extras.devName, sizeof(extras.devName), "%s", node.c_str());
    Devicemanager_setupDeviceExtras(d, &extras);
    Devicemanager_deviceConnected(d);
}

bool WaitFor(bool (*done)()) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Before each run: the device present and bound, whatever the last input
// did to it (unbound, ignored and removed, reset). False when it cannot be
// bound again.
bool EnsureBoundDevice() {
    if (!Devicemanager_alreadyHasDevice(g_device))
        PlugDevice();
    if (!Devicemanager_isBound(g_device))
        QxuscAttach(g_device);
    return WaitFor([] { return Devicemanager_isBound(g_device) != 0; });
}

// Settings a message stored must not shape the next run. The store stays:
// a device's operation worker may still be reading it.
void ResetSettings() {
    Config_removeAllSettings();
}

bool MakeBus() {
    g_bus = std::make_unique<usbsim::Bus>();
    g_plan.name = "1-2";
    g_plan.parent = "usb1";
    g_plan.devnum = 3;
    g_plan.descriptors = usbsim::LoadHexFixture(usbsim::FixturePath("storage_hid_composite.hex"));
    g_plan.product = "Sim composite";
    g_plan.manufacturer = "Sim Maker";
    g_plan.drivers = {"usb-storage", "usbhid"};
    g_bus->AddDevice(g_plan);
    g_device = Eventmanager_calcAddress(g_plan.name.c_str());
    g_bus->SetTimings(usbsim::kShortTimings);
    QxuscTestSetPlatform(g_bus->platform());
    return true;
}

// Every transfer of the run answered: no URB left in the simulated kernel.
void Settle() {
    Msghandler_waitBindUnbindsDone();
    Globals_joinWorkers();
    WaitFor([] { return g_bus->PendingUrbCount() == 0; });
    Globals_joinWorkers();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The library's threads use the bus until release: release it at exit,
    // before the bus goes.
    static const bool ready = MakeBus() &&
                              QxuscInit(4, DropLog, ReadReply, nullptr) == QXUsbStubCtrl::RESULT_OK &&
                              std::atexit([] { QxuscRelease(); }) == 0;
    if (!ready)
        __builtin_trap();
    // The host hands over a whole message: its header's size is the payload
    // that follows, in an allocation of exactly that size.
    if (!Msghandler_checkHeader(data, size))
        return 0;
    MSG_HEADER header;
    std::memcpy(&header, data, sizeof(header));
    const size_t total = sizeof(MSG_HEADER) + header.size;
    auto* msg = static_cast<MSG_HEADER*>(std::malloc(total));
    std::memcpy(msg, data, total);
    EnsureBoundDevice();
    QxuscHandleDeviceMsg(msg);
    Settle();
    ResetSettings();
    // The same message for the bound device.
    if (EnsureBoundDevice()) {
        std::memcpy(msg, data, total);
        msg->address = g_device;
        QxuscHandleDeviceMsg(msg);
        Settle();
    }
    // What one message stores must not shape the next run. Settings start
    // afresh after every message; nicknames live in the message layer, which
    // restarts only after the one type that stores them (a restart costs a
    // thread). Completions and workers ended above.
    if (header.type == MSG_SET_DEVICE_NICKNAME) {
        Msghandler_Destructor();
        Globals_joinWorkers();
        if (!Msghandler_Constructor())
            __builtin_trap();
    }
    ResetSettings();
    std::free(msg);
    return 0;
}
