// The readers of the remote computer's FTC replies. The first input byte
// picks the reader, the next four (little-endian) give the data part's
// length, the rest is the reply's JSON text. Every record a reader accepts
// must keep the bounds the tasks rely on: a block size of 1 to 16 MiB (0
// only for an empty file), a block table of exactly ids 0 .. count - 1 that
// covers the file, block numbers that are never negative, and block places
// and lengths inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ftc/FTCReplyReaders.h"

using namespace ftcreply;

namespace {
void Check(bool ok) {
    if (!ok)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    const int which = data[0] % 5;
    const int32_t dataLength = static_cast<int32_t>(data[1] | (data[2] << 8) | (data[3] << 16) |
                                                    (static_cast<uint32_t>(data[4]) << 24));
    const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);
    const char* json = text.empty() ? nullptr : text.c_str();
    const int length = static_cast<int>(text.size());
    std::string why;
    switch (which) {
    case 0: {
        Route r;
        if (ReadRoute(json, length, r, why))
            Check(!r.fileID.empty() && !r.request.empty());
        break;
    }
    case 1: {
        DownloadFileReply r;
        if (ReadDownloadFile(json, length, dataLength, r, why) != Verdict::kOk)
            break;
        Check(r.blockSize >= 0 && r.blockSize <= kMaxBlockSize);
        Check(r.fileSize == 0 || r.blockSize >= 1);
        const uint64_t count =
            r.fileSize ? (r.fileSize + static_cast<uint64_t>(r.blockSize) - 1) / static_cast<uint64_t>(r.blockSize) : 0;
        Check(static_cast<uint64_t>(r.blockCount) == count);
        Check(r.blocks.size() == count);
        int expected = 0;
        uint64_t covered = 0;
        for (const auto& [id, md5] : r.blocks) {
            Check(id == expected++);
            const int64_t len = BlockPlainLength(r.fileSize, r.blockSize, id);
            Check(len >= 1 && len <= r.blockSize);
            covered += static_cast<uint64_t>(len);
        }
        Check(covered == r.fileSize);
        Check(BlockPlainLength(r.fileSize, r.blockSize, r.blockCount) == -1);
        if (r.hasBlock)
            Check(r.blockID >= 0 && !r.md5.empty() && dataLength >= 1);
        break;
    }
    case 2: {
        DownloadBlockReply r;
        if (ReadDownloadBlock(json, length, dataLength, r, why) == Verdict::kOk)
            Check(r.blockID >= 0 && dataLength >= 1 && !r.fileID.empty());
        break;
    }
    case 3: {
        UploadFileReply r;
        if (ReadUploadFile(json, length, r, why) == Verdict::kOk && r.hasBlockID)
            Check(r.blockID >= 0);
        break;
    }
    default: {
        UploadBlockReply r;
        if (ReadUploadBlock(json, length, r, why) == Verdict::kOk)
            Check(r.blockID >= 0);
        break;
    }
    }
    return 0;
}
