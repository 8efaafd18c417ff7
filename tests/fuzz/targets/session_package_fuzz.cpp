// The package readers on a package file's content. The first byte picks the
// reader (clipboard, streamer settings, terminal sessions, print, cursor,
// monitor layout); the rest is the file. Each reader is driven as its
// handler drives it: the fixed headers first, the announced length planned
// against the file size, then the body. Traps when a plan would read past
// the content or allocate beyond its cap.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "session/MultiMonitorInfo.h"
#include "session/SessionPackages.h"

using namespace sessionpkg;

namespace {

// The body [offset, offset + length) of the content, or a trap when the
// plan reaches past it.
std::vector<uint8_t> Body(const std::vector<uint8_t>& content, uint64_t offset, uint64_t length) {
    if (offset > content.size() || length > content.size() - offset)
        __builtin_trap();
    return std::vector<uint8_t>(content.begin() + static_cast<ptrdiff_t>(offset),
                                content.begin() + static_cast<ptrdiff_t>(offset + length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const int kind = data[0] % 6;
    const std::vector<uint8_t> content(data + 1, data + size);
    const uint64_t fileSize = content.size();
    if (fileSize < kPackageHeaderSize)
        return 0;
    const uint8_t* header = content.data();
    uint64_t length = 0;
    switch (kind) {
    case 0: {  // clipboard
        if (fileSize < kPackageHeaderSize + kClipboardItemHeaderSize)
            return 0;
        if (!PlanClipboardText(header + kPackageHeaderSize, fileSize, length))
            return 0;
        if (length > kMaxClipboardRead)
            __builtin_trap();
        const auto body = Body(content, kPackageHeaderSize + kClipboardItemHeaderSize, length);
        std::string text = TextUpToNul(body.data(), body.size());
        if (text.size() > body.size())
            __builtin_trap();
        text.resize(PackageTextLength(text.data(), text.size()));
        if (text.size() > kMaxPackageText)
            __builtin_trap();
        break;
    }
    case 1:    // streamer settings
    case 2: {  // terminal sessions
        if (!PlanJsonBody(header, fileSize, kMaxSettingsTotal, length))
            return 0;
        if (length > kMaxSettingsTotal)
            __builtin_trap();
        const auto body = Body(content, kPackageHeaderSize, length);
        std::string error;
        if (kind == 1) {
            StreamerSettings settings;
            int canBlank = 0;
            bool has = false;
            ParseStreamerSettings(reinterpret_cast<const char*>(body.data()), body.size(),
                                  settings, canBlank, has, error);
        } else {
            std::map<int32_t, TerminalSessionRecord> out;
            bool console = false;
            ParseTerminalSessions(reinterpret_cast<const char*>(body.data()), body.size(), out,
                                  console, error);
        }
        break;
    }
    case 3: {  // print
        if (fileSize < kPackageHeaderSize + kPrintHeaderSize)
            return 0;
        uint32_t type = 0;
        if (!PlanPrintDocument(header + kPackageHeaderSize, fileSize, type, length))
            return 0;
        Body(content, kPackageHeaderSize + kPrintHeaderSize, length);
        break;
    }
    case 4: {  // cursor
        if (fileSize < kPackageHeaderSize + 8)
            return 0;
        if (PlanCursorImage(header, fileSize, length) != CursorPlan::kOk)
            return 0;
        if (length + 8 > kMaxCursorTotal)
            __builtin_trap();
        Body(content, kPackageHeaderSize + 8, length);
        break;
    }
    case 5: {  // monitor layout
        if (!PlanJsonBody(header, fileSize, kMaxMonitorTotal, length))
            return 0;
        if (length > kMaxMonitorTotal)
            __builtin_trap();
        const auto body = Body(content, kPackageHeaderSize, length);
        std::string text(body.begin(), body.end());  // ends with its NUL
        MultiMonitorInfo info;
        info.ParseData(text.c_str());
        std::vector<ST_MONITOR_INFO> names;
        info.GetMonitorNames(names);
        (void)info.GetNextMonitorID();
        (void)info.GetFirstMonitorID();
        for (int32_t i = -1; i <= static_cast<int32_t>(names.size()); ++i)
            (void)info.GetMonitorName(i);
        break;
    }
    }
    return 0;
}
