// The rendezvous commands of the peer-to-peer path: one received message
// (JSON text, NUL, terminator byte) and, when it parses, the pairing reply's
// members and addresses read from it, and the JSON presence test the
// program's readers run before each key.
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/JsonParserHelper.h"
#include "p2p/P2PCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJsonObject object;
    std::string error;
    const CmdParseStatus status =
        ParseCommandMessage(data, static_cast<uint32_t>(size), object, error);
    if (status == CmdParseStatus::kEmpty && size != 0)
        __builtin_trap();
    if (status != CmdParseStatus::kOk)
        return 0;
    // Read whatever the command says, as a hostile server may send any.
    const BindReply reply = ReadBindReply(object);
    for (const char* key : {"cmd", "result", "bind", ""}) {
        if (JsonParserHelper::GetValue(object, key) != object.contains(QLatin1String(key)))
            __builtin_trap();
    }
    // The addresses are shown in the log as text.
    if (reply.hasPublicAddress)
        (void)reply.publicAddress.EndpointText();
    // Whatever the reply lists, only a few punchable addresses are kept.
    if (reply.candidates.size() > kMaxPeerCandidates)
        __builtin_trap();
    for (const UdpAddress& a : reply.candidates) {
        if (!IsPunchableCandidate(a))
            __builtin_trap();
        (void)a.EndpointText();
    }
    return 0;
}
