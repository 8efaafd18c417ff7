#pragma once
// Records of data-channel items released with their keep-log flag: one
// "TransLog%02X.dat" per link in the base folder and one "%08X.tr" progress
// file per item in the item's folder. Nothing reads them back; they are for
// inspection only.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class ItemTransfer;

struct TransLogEntry {
    uint32_t id = 0;
    std::string fileName;
    std::string folder;  // with trailing "/"
    uint64_t size = 0;
    std::string md5;     // 32 uppercase hexadecimal digits
    uint32_t totalPackets = 0;
    uint32_t index = 0;
    std::string missing;  // "3,5,9," or empty
};

class TransLog {
public:
    explicit TransLog(std::string baseFolder);

    // 0, -3 when the progress file cannot be written, -6 when the entry was
    // added by someone else meanwhile, -1 without an item.
    int RecordItem(const ItemTransfer* item);
    // 0, -2 when the item has no entry, -1 without an item.
    int ForgetItem(const ItemTransfer* item);

    int RecordEntry(uint16_t link, const TransLogEntry& entry);
    int ForgetEntry(uint16_t link, uint32_t id);
    void WriteLogFiles();
    int WriteProgressFile(const TransLogEntry& entry);

    std::string LogFilePath(uint16_t link) const;
    static std::string ProgressFilePath(const TransLogEntry& entry);

private:
    void WriteLogFilesLocked();
    std::mutex mutex_;
    std::string baseFolder_;
    std::map<uint16_t, std::map<uint32_t, TransLogEntry>> links_;
};
