// The device-data records the client relays to the USB service, through the
// service's receive entry, from five starting points: stub mode with the
// devices listed, and with the first of them bound; virtual mode with an
// attach waiting for its bind answer, with the device attached under a new
// product name, and with it attached in push mode. The record is handed over
// in a buffer of its exact size, as the connection's reader would, since the
// service edits messages in place.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "support/UsbServiceRig.h"

namespace {

void Run(USB_SERVICE_TYPE type, const std::function<void(fuzzusb::Rig&)>& prepare,
         const uint8_t* data, size_t size) {
    fuzzusb::Rig rig(type);
    prepare(rig);
    fuzzusb::Bytes record(data, data + size);
    rig.Packet(PACKET_TYPE_DEVICE, record.data(), record.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(USB_SERVICE_TYPE_STUB, [](fuzzusb::Rig& rig) { rig.ListDevices(); }, data, size);
    Run(USB_SERVICE_TYPE_STUB,
        [](fuzzusb::Rig& rig) {
            rig.ListDevices();
            rig.BindStub();
        },
        data, size);
    Run(USB_SERVICE_TYPE_VHCI, [](fuzzusb::Rig& rig) { rig.PendingAttach(); }, data, size);
    Run(USB_SERVICE_TYPE_VHCI, [](fuzzusb::Rig& rig) { rig.CompleteAttach(true); }, data, size);
    Run(USB_SERVICE_TYPE_VHCI,
        [](fuzzusb::Rig& rig) {
            rig.CompleteAttach(false);
            rig.EnablePush();
        },
        data, size);
    return 0;
}
