#pragma once
// The session's data channel: package files in both directions over TLV
// records. For now it keeps its session reference and options and records
// the session's calls; the transfers come with the file-transfer engine.
#include <cstdint>
#include <memory>
#include <string>

class Session;

class DataChannelProcesser {
public:
    explicit DataChannelProcesser(std::shared_ptr<Session> session);
    ~DataChannelProcesser();
    DataChannelProcesser(const DataChannelProcesser&) = delete;
    DataChannelProcesser& operator=(const DataChannelProcesser&) = delete;

    // The two per-item options handed to every item transfer.
    bool itemOption1 = true;
    bool itemOption2 = false;
    // Acknowledge received items (set from the feature options).
    bool ackEnabled = false;

    // The package type (u32 at offset 8 of the 64-byte header); 0xffff when
    // the file cannot be read or is shorter than the header.
    static uint32_t GetFileType(const std::string& path);

private:
    std::weak_ptr<Session> session_;
};
