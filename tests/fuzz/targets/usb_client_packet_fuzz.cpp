// What the USB service sends the client: the first byte picks a command
// reply or a device record, the rest is the packet. Traps on a view that
// points outside the packet or lengths that do not add up.
#include <QByteArray>
#include <QJsonDocument>
#include <cstddef>
#include <cstdint>

#include "usb/UsbServicePacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t* packet = data + 1;
    const size_t length = size - 1;
    if (data[0] & 1) {
        const std::string text = CommandReplyText(packet, length);
        if (text.size() > length)
            __builtin_trap();
        (void)QJsonDocument::fromJson(QByteArray::fromStdString(text));
        return 0;
    }
    DevicePacketView view;
    if (ReadDevicePacket(packet, length, &view) != DevicePacketCheck::kOk)
        return 0;
    if (view.hardwareId.empty() || view.payload < packet ||
        view.payload + view.payloadLength != packet + length)
        __builtin_trap();
    const DetachDetails details = ReadDetachDetails(view.payload, view.payloadLength);
    (void)DetachReasonText(details.reason);
    (void)DetachSourceText(details.source);
    return 0;
}
