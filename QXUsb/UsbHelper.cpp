/*
 * Walks raw USB descriptors from length byte to length byte to find endpoints, the first
 * interface's class and the endpoint for push mode, and converts UTF-8 text to UTF-16.
 * DetectPushModeEndpointID builds on GetHidEndpointID, which uses FindNextDescriptor, which in
 * turn lets Whole check each step. GetFirstInterface makes its own walk from a fixed offset.
 * Nothing is stored between calls, and returned descriptor pointers point into the caller's
 * buffer.
 */
#include "UsbHelper.h"

#include <algorithm>

namespace {

// The descriptor at p when its length byte is set and it lies wholly before
// end; null otherwise.
const uint8_t* Whole(const uint8_t* p, const uint8_t* end) {
    // Two bytes must remain because the walk reads the type at p[1], even behind a length byte of
    // 1.
    if (!p || p >= end || end - p < 2)
        return nullptr;
    const uint8_t length = p[0];
    // A zero length would keep the walk on the same spot for good. A length of 9 with 7 bytes left
    // also ends it.
    if (length == 0 || length > end - p)
        return nullptr;
    return p;
}

}  // namespace

// Takes the USB base class code; a code without an entry, such as 0x04, gives "(Unknown)".
std::string CUsbHelper::GetClassStr(uint8_t class_type) {
    switch (class_type) {
        case 0x00:
            return "Use class information in the Interface Descriptors";
        case 0x01:
            return "Audio";
        case 0x02:
            return "Communications and CDC Control";
        case 0x03:
            return "Human Interface Device";
        case 0x05:
            return "Physical";
        case 0x06:
            return "Image";
        case 0x07:
            return "Printer";
        case 0x08:
            return "Mass Storage";
        case 0x09:
            return "Hub";
        case 0x0A:
            return "Data";
        case 0x0B:
            return "Smart Card";
        case 0x0D:
            return "Content Security";
        case 0x0E:
            return "Video";
        case 0x0F:
            return "Personal Healthcare";
        case 0x10:
            return "Audio/Video Devices";
        case 0x11:
            return "Billboard Device Class";
        case 0x12:
            return "USB Type-C Bridge Class";
        case 0xDC:
            return "Diagnostic Device";
        case 0xE0:
            return "Wireless Controller";
        case 0xEF:
            return "Miscellaneous";
        case 0xFE:
            return "Application Specific";
        case 0xFF:
            return "Vendor Specific";
        default:
            return "(Unknown)";
    }
}

// The descriptor at desc itself is tested first, so to go on after a hit the caller must pass the
// hit plus its length.
const uint8_t* CUsbHelper::FindNextDescriptor(DESCRIPTOR_TYPE type, const uint8_t* desc,
                                              const uint8_t* end) {
    for (const uint8_t* p = Whole(desc, end); p; p = Whole(p + p[0], end)) {
        if (type == DT_ANY || p[1] == type)
            return p;
    }
    return nullptr;
}

// Collects IN endpoint addresses, told by bit 0x80, in descriptor order. The result is empty when
// no usable device descriptor is found.
std::vector<uint8_t> CUsbHelper::GetHidEndpointID(const uint8_t* desc, const uint8_t* end) {
    std::vector<uint8_t> result;
    const uint8_t* device = FindNextDescriptor(DT_DEVICE, desc, end);
    if (!device || device[0] < 5)
        return result;
    const uint8_t device_class = device[4];
    const uint8_t* next = device + device[0];
    // A HID or vendor specific class on the device itself covers the whole device, so the
    // interfaces are not consulted.
    if (device_class == 0x03 || device_class == 0xFF) {
        for (const uint8_t* ep = FindNextDescriptor(DT_ENDPOINT, next, end); ep;
             ep = FindNextDescriptor(DT_ENDPOINT, ep + ep[0], end)) {
            if (ep[0] >= 3 && (ep[2] & 0x80))
                result.push_back(ep[2]);
        }
        return result;
    }
    // Class 0 means that the interfaces carry the class; any other class left here has no HID part
    // to report.
    if (device_class != 0x00)
        return result;
    for (const uint8_t* intf = FindNextDescriptor(DT_INTERFACE, next, end); intf;) {
        const uint8_t* after = intf + intf[0];
        if (intf[0] >= 6 && intf[5] == 0x03) {
            const unsigned count = intf[4];
            // The search skips what lies between, such as the HID descriptor: an interface with
            // one endpoint, a HID descriptor and endpoint 0x81 yields 0x81.
            for (unsigned i = 0; i < count; ++i) {
                const uint8_t* ep = FindNextDescriptor(DT_ENDPOINT, after, end);
                if (!ep)
                    return result;
                if (ep[0] >= 3 && (ep[2] & 0x80))
                    result.push_back(ep[2]);
                // Moving past the endpoint also sets where the search for the next interface
                // resumes.
                after = ep + ep[0];
            }
        }
        intf = FindNextDescriptor(DT_INTERFACE, after, end);
    }
    return result;
}

// Vendor and product fill bytes 8 to 11, hence the minimum length of 12.
uint8_t CUsbHelper::DetectPushModeEndpointID(const uint8_t* desc, const uint8_t* end,
                                             const MapPushModeEndpoint* white_list) {
    const uint8_t* device = FindNextDescriptor(DT_DEVICE, desc, end);
    if (!device || device[0] < 12)
        return kPushEndpointNone;
    // The ids are little-endian: bytes 6A 05 give 0x056A.
    const uint16_t vendor = static_cast<uint16_t>(device[8] | (device[9] << 8));
    const uint16_t product = static_cast<uint16_t>(device[10] | (device[11] << 8));
    // This vendor gets IN endpoint 1 before the white list is looked at, so a null list does not
    // matter.
    if (vendor == kAlwaysPushVendor)
        return 0x81;
    if (!white_list)
        return kPushEndpointNone;
    // Vendor 0x1234 and product 0x0001 form the key 0x12340001.
    const auto found = white_list->find(static_cast<uint32_t>(vendor) << 16 | product);
    if (found == white_list->end() || found->second == kPushEndpointNone)
        return kPushEndpointNone;
    // A listed endpoint counts only if the device really reports it among its HID endpoints.
    const std::vector<uint8_t> hid = GetHidEndpointID(desc, end);
    if (std::find(hid.begin(), hid.end(), found->second) != hid.end())
        return found->second;
    return kPushEndpointNone;
}

CUsbHelper::FirstInterface CUsbHelper::GetFirstInterface(const uint8_t* desc, const uint8_t* end) {
    FirstInterface result;
    // The device descriptor takes 18 bytes and the configuration descriptor 9, so an area of 27
    // bytes or less holds no interface.
    if (!desc || end - desc <= 27)
        return result;
    const uint8_t* p = desc + 27;
    while (p + 1 < end) {
        if (p[1] == DT_INTERFACE) {
            // Protocol is the last byte read, at offset 7. An interface cut off before it ends the
            // walk with zeros.
            if (end - p >= 8) {
                result.Class = p[5];
                result.SubClass = p[6];
                result.Protocol = p[7];
            }
            return result;
        }
        // Step only onto a descriptor inside the area: a pointer past its end
        // is not valid even when it is never read.
        if (p[0] == 0 || p[0] > end - p)
            return result;
        p += p[0];
    }
    return result;
}

// UTF-8 to UTF-16 code units; a byte that does not start or continue a valid
// sequence becomes U+FFFD.
std::vector<uint16_t> Utf8ToUtf16(const std::string& text) {
    std::vector<uint16_t> units;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        uint32_t cp = 0xFFFD;
        size_t length = 1;
        size_t need = 0;
        // The smallest code point that needs this sequence length; it rejects overlong forms such
        // as C0 80, which decodes to 0.
        uint32_t min = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3, cp = c & 0x07, min = 0x10000;
        } else {
            cp = 0xFFFD;
        }
        if (need > 0) {
            // The last continuation byte must lie inside the text. E2 82 at the end fails this and
            // gives two U+FFFD, one per byte.
            bool valid = i + need < n;
            for (size_t k = 1; valid && k <= need; ++k) {
                if ((s[i + k] & 0xC0) != 0x80)
                    valid = false;
                else
                    cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
                valid = false;
            if (valid) {
                length = need + 1;
            } else {
                cp = 0xFFFD;
                // Skipping one byte keeps the character behind a broken sequence: C3 41 becomes
                // U+FFFD and then "A".
                length = 1;
            }
        }
        // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits 0x3D
        // give D83D and lower bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
        i += length;
    }
    return units;
}
