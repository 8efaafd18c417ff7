// The walks over a device's raw descriptor area, given the input as the
// area in a buffer of exactly its size: every walk must stop at its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "UsbHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> area(data, data + size);
    const uint8_t* begin = area.data();
    const uint8_t* end = begin + area.size();

    for (DESCRIPTOR_TYPE type :
         {DT_ANY, DT_DEVICE, DT_CONFIGURATION, DT_INTERFACE, DT_ENDPOINT, DT_HID}) {
        size_t steps = 0;
        for (const uint8_t* p = CUsbHelper::FindNextDescriptor(type, begin, end); p;
             p = CUsbHelper::FindNextDescriptor(type, p + p[0], end)) {
            if (p < begin || p + 2 > end || p + p[0] > end || ++steps > size)
                __builtin_trap();
        }
    }
    (void)CUsbHelper::GetHidEndpointID(begin, end);
    (void)CUsbHelper::GetFirstInterface(begin, end);
    // The push-mode list names the maker and model of the seeds' devices.
    const MapPushModeEndpoint list = {
        {0x11110001u, 0x81}, {0x22220002u, 0x82}, {0x33330003u, kPushEndpointNone}};
    (void)CUsbHelper::DetectPushModeEndpointID(begin, end, &list);
    (void)CUsbHelper::DetectPushModeEndpointID(begin, end, nullptr);
    (void)CUsbHelper::GetClassStr(size ? data[0] : 0);
    (void)Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
