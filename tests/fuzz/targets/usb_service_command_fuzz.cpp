// The USB service's JSON commands as the client sends them, through the
// service's receive entry, in both service modes. NUL bytes split the input
// into several commands so that sequences (list then detach, attach twice)
// are reached; each command is handed over with its NUL, as on the wire.
#include <cstddef>
#include <cstdint>

#include "support/UsbServiceRig.h"

namespace {
constexpr size_t kMaxCommands = 8;

void Run(USB_SERVICE_TYPE type, const uint8_t* data, size_t size) {
    fuzzusb::Rig rig(type);
    if (type == USB_SERVICE_TYPE_STUB)
        rig.ListDevices();
    size_t start = 0, commands = 0;
    while (start < size && commands < kMaxCommands) {
        size_t end = start;
        while (end < size && data[end] != 0)
            ++end;
        // With its NUL when it has one; the last piece may end without.
        const size_t length = end < size ? end - start + 1 : end - start;
        fuzzusb::Bytes packet(data + start, data + start + length);
        rig.Packet(PACKET_TYPE_CMD, packet.data(), packet.size());
        start = end + 1;
        ++commands;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Run(USB_SERVICE_TYPE_STUB, data, size);
    Run(USB_SERVICE_TYPE_VHCI, data, size);
    return 0;
}
