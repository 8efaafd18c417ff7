// The USB sharing library's readers of outside bytes: a received message
// (header check, then the payload layout of its type with every declared
// length), the descriptor walk to the first interface, and the uevent text
// reader with the address taken from a device path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devicemanager_linux.h"
#include "eventmanager_linux.h"
#include "msghandler.h"

namespace {

void CheckMessage(const uint8_t* data, size_t size) {
    if (!Msghandler_checkHeader(data, size))
        return;
    MSG_HEADER header;
    std::memcpy(&header, data, sizeof(header));
    // Exactly the announced message, in its own allocation, so a read past
    // the declared size is caught.
    const size_t total = sizeof(MSG_HEADER) + header.size;
    if (total > size)
        __builtin_trap();
    auto* msg = static_cast<MSG_HEADER*>(std::malloc(total));
    std::memcpy(msg, data, total);
    (void)Msghandler_checkRequest(msg);
    MSG_HEADER* copy = Msghandler_dupMsg(msg);
    Msghandler_releaseMsg(copy);
    std::free(msg);
}

void WalkDescriptors(const uint8_t* data, size_t size) {
    // The library keeps every device's descriptors in a buffer of this size.
    static std::vector<uint8_t> descriptors(kDescriptorsSize);
    std::fill(descriptors.begin(), descriptors.end(), 0);
    std::memcpy(descriptors.data(), data, size < kDescriptorsSize ? size : kDescriptorsSize);
    uint8_t classes[3] = {};
    (void)Msghandler_findFirstInterface(descriptors.data(), 1, classes);
}

void ReadUevent(const uint8_t* data, size_t size) {
    const std::vector<char> text(data, data + size);
    std::vector<char> terminated(text);
    terminated.push_back('\0');
    for (const char* key :
         {"DEVTYPE", "TYPE", "DEVNAME", "DEVPATH", "ACTION", "BUSNUM", "DEVNUM", "PRODUCT", ""}) {
        char* value = getUeventValue(terminated.data(), key);
        if (value && std::strlen(value) > 127)
            __builtin_trap();
        std::free(value);
    }
    (void)Eventmanager_calcAddress(terminated.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // First byte picks the reader.
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0)
        CheckMessage(data, size);
    else if (mode == 1)
        WalkDescriptors(data, size);
    else
        ReadUevent(data, size);
    return 0;
}
