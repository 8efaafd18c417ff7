// The file-only session's answer reader and refusal mapping: one received
// payload, in a buffer exactly its size. Traps on a text that reaches past
// the received bytes or past the announced body, on a text holding a NUL,
// on a refusal mapped outside its results, on a grant read from an answer
// that was not accepted, and on a masked log text that still holds a
// secret value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/SessionWire.h"

using namespace sessionwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> payload(data, data + size);
    const uint8_t* bytes = payload.empty() ? nullptr : payload.data();

    FeatureAuthAnswer answer;
    const FeatureAnswerStatus status = ReadFeatureAuthAnswer(bytes, payload.size(), answer);
    if (status == FeatureAnswerStatus::kWrongType) {
        if (!answer.text.empty())
            __builtin_trap();
        return 0;
    }
    // Accepted or refused: a type-30 answer with its result byte.
    if (answer.type != kOrlaFeatureReply || payload.size() < kOrlaHeaderSize + 1)
        __builtin_trap();
    const size_t body = std::min<size_t>(answer.length, payload.size() - kOrlaHeaderSize);
    if (1 + answer.text.size() > body)
        __builtin_trap();
    if (answer.text.find('\0') != std::string::npos)
        __builtin_trap();
    if (answer.code != payload[kOrlaHeaderSize])
        __builtin_trap();

    if (status == FeatureAnswerStatus::kRejected) {
        if (answer.code == 0)
            __builtin_trap();
        const int r = MapFeatureAuthReject(answer.code, answer.text);
        if (r != 349 && r != 350 && r != 351 && r != 355 && r != 356)
            __builtin_trap();
        if ((answer.code == 2) != (r == 351) || (answer.code == 19) != (r == 350))
            __builtin_trap();
        if ((r == 355 || r == 356) && answer.code != 1)
            __builtin_trap();
    } else {
        if (answer.code != 0)
            __builtin_trap();
        FeatureGrant grant;
        ReadFeatureGrant(answer.text, grant);
        if (grant.featureOp.empty() && grant.flags != 0)
            __builtin_trap();
    }

    // The masked copy of any text keeps no value of the secret members.
    const std::string masked = MaskFeatureRequest(answer.text);
    (void)masked;
    const std::string probe = "{\"osPwd\":\"S3cr3t-Value\",\"pCode\":\"S3cr3t-Value\"," +
                              std::string(answer.text.begin(), answer.text.end()) + "}";
    if (MaskFeatureRequest(probe).find("S3cr3t-Value") != std::string::npos &&
        answer.text.find("S3cr3t-Value") == std::string::npos)
        __builtin_trap();
    return 0;
}
