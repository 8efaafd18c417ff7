#pragma once
// Questions the service asks of a device's raw descriptors: the next
// descriptor of a kind, the interrupt-IN endpoints of its HID part and the
// endpoint to use for push mode. Every walk is bounded by the end of the
// descriptor area: a descriptor that would reach past it ends the walk like a
// zero length byte.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

enum DESCRIPTOR_TYPE : uint8_t {
    DT_ANY = 0,
    DT_DEVICE = 1,
    DT_CONFIGURATION = 2,
    DT_INTERFACE = 4,
    DT_ENDPOINT = 5,
    DT_HID = 33,
};

// vid << 16 | pid -> endpoint address.
using MapPushModeEndpoint = std::unordered_map<uint32_t, uint8_t>;

constexpr uint8_t kPushEndpointNone = 0xFE;
constexpr uint8_t kPushEndpointUndecided = 0xFF;
constexpr uint16_t kAlwaysPushVendor = 0x056A;

class CUsbHelper {
public:
    static std::string GetClassStr(uint8_t class_type);
    // First descriptor of the type at or behind desc, null when none before
    // end.
    static const uint8_t* FindNextDescriptor(DESCRIPTOR_TYPE type, const uint8_t* desc,
                                             const uint8_t* end);
    static std::vector<uint8_t> GetHidEndpointID(const uint8_t* desc, const uint8_t* end);
    static uint8_t DetectPushModeEndpointID(const uint8_t* desc, const uint8_t* end,
                                            const MapPushModeEndpoint* white_list);

    struct FirstInterface {
        uint8_t Class = 0;
        uint8_t SubClass = 0;
        uint8_t Protocol = 0;
    };
    // The first interface descriptor behind the device and configuration
    // descriptors (walk from offset 27); zeros when there is none.
    static FirstInterface GetFirstInterface(const uint8_t* desc, const uint8_t* end);
};

// UTF-8 text as UTF-16 code units; invalid sequences become U+FFFD.
std::vector<uint16_t> Utf8ToUtf16(const std::string& text);
