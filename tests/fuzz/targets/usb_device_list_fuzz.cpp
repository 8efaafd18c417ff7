// A session's device list: the input split in two at its first NUL is the
// device list and the attached list; the same bytes also serve as the
// automatic-redirection setting and as a rule-list setting text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "usb/RemoteUSBCheckList.h"
#include "usb/RemoteUSBInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(data, 0, size);
    const size_t split = nul ? size_t(static_cast<const uint8_t*>(nul) - data) : size;
    const std::string devices(text, split);
    const std::string attached = split < size ? std::string(text + split + 1, size - split - 1) : "";

    RemoteUSBInfo info;
    info.SetAutoRedirectList(attached);
    const int count = info.UpdateUSBList(devices, attached);
    if (count < 0 || info.GetUSBInfoList().size() > size_t(count))
        __builtin_trap();
    const std::string next = info.GetRequestAutoRedirectID();
    if (!next.empty() && !info.GetUSBInfo(next))
        __builtin_trap();
    for (const auto& entry : info.GetUSBInfoList())
        info.SwitchAutoRedirect(entry.first);

    for (int type = 0; type < 3; ++type) {
        RemoteUSBCheckList list(type != 1);
        list.LoadText(devices, type);
        QJsonObject out;
        list.ToJson(out, {}, {});
    }
    return 0;
}
