// The session's handshake readers. The first byte picks the reader: the
// message bounds and body texts, the multi-session reply (its second byte
// sets the relay inputs) or the streamer answer. The rest is one received
// payload, in a buffer exactly its size. Traps on a body or text that
// reaches past what was received, and on a reply that changes a record it
// rejected or leaves a QUIC description half accepted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "session/SessionWire.h"

using namespace sessionwire;

namespace {

bool SameRecord(const ConnParam& a, const ConnParam& b) {
    return a.relayHost == b.relayHost && a.relayPort == b.relayPort && a.relayKey == b.relayKey &&
           a.relayType == b.relayType && a.useWebsocket == b.useWebsocket &&
           a.websocketPath == b.websocketPath && a.quicVersion == b.quicVersion &&
           a.quicServerHost == b.quicServerHost && a.quicServerPort == b.quicServerPort &&
           a.quicKey == b.quicKey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t flags = data[1];
    std::vector<uint8_t> payload(data + 2, data + size);
    const uint8_t* bytes = payload.empty() ? nullptr : payload.data();

    ORLA_MSG msg;
    const bool read = ReadOrla(bytes, payload.size(), msg);
    if (read != (payload.size() >= kOrlaHeaderSize))
        __builtin_trap();
    if (!read)
        return 0;
    if (msg.bodySize > msg.length || msg.bodySize > payload.size() - kOrlaHeaderSize)
        __builtin_trap();

    if (mode == 0) {
        for (size_t offset : {size_t{0}, size_t{1}, size_t{20}, size_t{24}, size_t{80}}) {
            const std::string text = BodyText(msg, offset);
            if (offset + text.size() > msg.bodySize && !text.empty())
                __builtin_trap();
            if (text.find('\0') != std::string::npos)
                __builtin_trap();
        }
        return 0;
    }
    if (mode == 1) {
        const uint8_t status = msg.bodySize >= 1 ? msg.body[0] : 0;
        RelayFillInputs inputs;
        inputs.useWebsocketSetting = flags & 1;
        inputs.hostline = flags & 2;
        inputs.gatewayHost = "gateway";
        inputs.gatewayPort = 4433;
        ConnParam record;
        record.useGatewayRelay = flags & 4;
        record.relayHost = "earlier";
        record.quicKey = "earlier-key";
        const ConnParam before = record;
        RelayFillOutcome outcome;
        const int r = ReadMultiSessionReply(status, BodyText(msg, 1), flags & 8, inputs, record,
                                            outcome);
        if ((r == 349) != (status != 0) || (r != 0 && r != 349))
            __builtin_trap();
        if (r == 349 && !SameRecord(record, before))
            __builtin_trap();
        if (record.quicVersion != 0 && record.quicVersion != 3)
            __builtin_trap();
        if (outcome.quic == QuicOutcome::kEnabled &&
            (record.quicKey != record.relayKey || record.quicServerHost.empty() ||
             record.quicServerPort == 0))
            __builtin_trap();
        if (outcome.quic != QuicOutcome::kEnabled && record.quicKey != before.quicKey)
            __builtin_trap();
        return 0;
    }
    StreamerAnswer answer;
    const bool got = ReadStreamerAnswer(msg, answer);
    if (got != (msg.bodySize >= 1))
        __builtin_trap();
    if (got && (answer.result != msg.body[0] ||
                (msg.bodySize > 24 ? answer.jsonText.size() > msg.bodySize - 24
                                   : !answer.jsonText.empty())))
        __builtin_trap();
    return 0;
}
