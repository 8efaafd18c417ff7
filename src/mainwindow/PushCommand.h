#pragma once
// Reads one message the service pushed over the websocket: which device it
// is for and which command it carries. No I/O; the bytes come from outside.
#include <cstddef>
#include <string>

struct PushCommand {
    enum class Kind {
        kNone,          // for this device, but no command to act on
        kOtherDevice,   // for another device (or no device named)
        kParseError,    // not a JSON object; `error` holds the parser's text
        kUploadLog,     // upload the logs now (wins over a policy request)
        kUpdatePolicy,  // ask for the policy again
    };
    Kind kind = Kind::kNone;
    std::string error;
};

// `deviceUuid` is compared with the message's "dev_uuid" without regard to
// letter case. Only the boolean true switches a command on.
PushCommand ReadPushCommand(const char* data, size_t length, const std::string& deviceUuid);
