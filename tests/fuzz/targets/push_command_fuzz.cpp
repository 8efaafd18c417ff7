// A message pushed over the service's websocket, as the main window reads
// it: the first byte picks the device id the reader compares with (upper or
// lower case, or empty), the rest is the message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mainwindow/PushCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const std::string kIds[] = {"3f2a9c1e-7b4d-4e8a-9c2f-1a2b3c4d5e6f",
                                       "3F2A9C1E-7B4D-4E8A-9C2F-1A2B3C4D5E6F", ""};
    const std::string& id = kIds[data[0] % 3];
    const PushCommand command =
        ReadPushCommand(reinterpret_cast<const char*>(data + 1), size - 1, id);
    if (command.kind == PushCommand::Kind::kParseError && command.error.empty())
        __builtin_trap();
    return 0;
}
