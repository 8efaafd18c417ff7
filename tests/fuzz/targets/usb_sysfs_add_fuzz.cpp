// The files of a device's sysfs folder as the USB sharing library reads them
// when it adds a device (its "uevent" values such as PRODUCT, MAJOR, MINOR
// and DEVNAME, "descriptors", "speed", "product", "manufacturer", "serial",
// "maxchild"), over the simulated bus's tree. The input holds the seven file
// contents, in that order, separated by the byte 0xFF; missing parts leave
// the file away. Each run enumerates the tree, then forgets the device.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QXUsbStubCtrl.h"
#include "UsbSim.h"
#include "devicemanager.h"
#include "eventmanager_linux.h"
#include "globals.h"
#include "usb_platform.h"

namespace {

void DropLog(const char*, void*) {}
void DropMsg(MSG_HEADER*, void*) {}

std::unique_ptr<usbsim::Bus> g_bus;
std::string g_folder;
const char* const kFiles[] = {"uevent", "descriptors", "speed",  "product",
                              "manufacturer", "serial", "maxchild"};

bool Start() {
    g_bus = std::make_unique<usbsim::Bus>();
    usbsim::DevicePlan plan;
    plan.name = "1-1";
    plan.parent = "usb1";
    plan.devnum = 2;
    plan.descriptors = usbsim::LoadHexFixture(usbsim::FixturePath("hid_mouse.hex"));
    plan.drivers = {"usbhid"};
    g_bus->AddDevice(plan);
    g_folder = g_bus->SysPath("1-1");
    // Short waits when a device goes.
    g_bus->SetTimings(usbsim::kShortTimings);
    Platform_set(g_bus->platform());
    // The library's threads use the bus until release: release it at exit,
    // before the bus goes.
    return QxuscInit(4, DropLog, DropMsg, nullptr) == QXUsbStubCtrl::RESULT_OK &&
           std::atexit([] { QxuscRelease(); }) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Start();
    if (!ready)
        __builtin_trap();
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    for (size_t i = 0; i < sizeof(kFiles) / sizeof(kFiles[0]); ++i) {
        const std::string path = g_folder + "/" + kFiles[i];
        if (i < parts.size())
            std::ofstream(path, std::ios::binary | std::ios::trunc) << parts[i];
        else
            unlink(path.c_str());
    }
    Eventmanager_reenumerate();
    const uint32_t address = Eventmanager_calcAddress(g_folder.c_str());
    if (Devicemanager_alreadyHasDevice(address))
        Devicemanager_deviceDisconnected(address);
    Globals_joinWorkers();
    return 0;
}
