// The remote side's audio format record and the frames that follow it: the
// format is checked before it sizes the decode block or reaches the codec,
// and no frame may make the decoder write past that block.
#include <arpa/inet.h>

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/AudioDecoderCelt.h"

namespace {
void QuietQt(QtMsgType, const QMessageLogContext&, const QString&) {}
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xC3;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (qInstallMessageHandler(QuietQt), true);
    (void)quiet;

    // Built as the session builds it: zeroed record, payload at offset 4,
    // the three numbers turned from network order.
    AudioFormat format;
    std::memset(&format, 0, sizeof(format));
    const size_t head = size < 28 ? size : 28;
    std::memcpy(reinterpret_cast<uint8_t*>(&format) + 4, data, head);
    format.sampleRate = ntohl(format.sampleRate);
    format.bitsPerSample = ntohs(format.bitsPerSample);
    format.frameSize = ntohs(format.frameSize);

    const bool supported = AudioDecoderCelt::IsSupportedFormat(format);
    const size_t block = AudioDecoderCelt::BlockBytes(format);
    if (supported != (block != 0))
        abort();
    AudioDecoderCelt decoder;
    if (!decoder.Init(format)) {
        if (supported)
            abort();  // every accepted format must open
        return 0;
    }
    if (!supported)
        abort();  // a refused format must never reach the codec

    std::vector<uint8_t> pcm(block + kGuard, kGuardByte);
    size_t at = head;
    while (at + 2 <= size) {
        const size_t len = (size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        const size_t take = len < size - at ? len : size - at;
        decoder.Decode(data + at, int32_t(take), pcm.data(), int32_t(block));
        at += take;
        for (size_t i = block; i < pcm.size(); ++i)
            if (pcm[i] != kGuardByte)
                abort();
    }
    return 0;
}
