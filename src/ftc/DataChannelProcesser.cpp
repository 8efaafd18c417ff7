#include "ftc/DataChannelProcesser.h"

#include <fstream>

#include "session/PendingCalls.h"

DataChannelProcesser::DataChannelProcesser(std::shared_ptr<Session> session)
    : session_(session) {
    RecordPendingCall("DataChannelProcesser::DataChannelProcesser");
}

DataChannelProcesser::~DataChannelProcesser() {
    RecordPendingCall("DataChannelProcesser::~DataChannelProcesser");
}

uint32_t DataChannelProcesser::GetFileType(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[64];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header))
        return 0xffff;
    return static_cast<uint32_t>(header[8]) | (static_cast<uint32_t>(header[9]) << 8) |
           (static_cast<uint32_t>(header[10]) << 16) | (static_cast<uint32_t>(header[11]) << 24);
}
