// The device-data records the client relays to the USB service, through the
// service's receive entry, in both modes: in stub mode with four listed
// devices, in virtual mode with an attach waiting for its bind answer. The
// record is handed over in a buffer of its exact size, as the connection's
// reader would, since the service edits messages in place.
#include <cstddef>
#include <cstdint>

#include "support/UsbServiceRig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        fuzzusb::Rig rig(USB_SERVICE_TYPE_STUB);
        rig.ListDevices();
        fuzzusb::Bytes record(data, data + size);
        rig.Packet(PACKET_TYPE_DEVICE, record.data(), record.size());
    }
    {
        fuzzusb::Rig rig(USB_SERVICE_TYPE_VHCI);
        rig.PendingAttach();
        fuzzusb::Bytes record(data, data + size);
        rig.Packet(PACKET_TYPE_DEVICE, record.data(), record.size());
    }
    return 0;
}
