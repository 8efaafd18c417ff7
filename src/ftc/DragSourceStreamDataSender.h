#pragma once
// Hands the blocks of a copy-paste or drag download to the paste or drop
// reader on this computer through three files named by the fileID in the
// private FTC folder of the runtime folder: ".dat" holds the block on offer,
// ".idx" its 24-byte record (its presence means a block is on offer; the
// reader deletes it to ask for the next), ".stp" marks a failed transfer.
//
// Files are opened without following symbolic links and created 0600; the
// folder is made 0700. SendData and ProcessError touch different files and
// may run on different threads; SendData itself is not reentrant.
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct ST_FTC_STREAMINDEX {
    uint32_t nBlockCount = 0;
    uint32_t nBlockSize = 0;
    uint64_t nFileSize = 0;
    uint32_t nBlockID = 0;
    uint32_t nDataSize = 0;  // plain (decompressed) bytes in the data file
};
#pragma pack(pop)
static_assert(sizeof(ST_FTC_STREAMINDEX) == 24, "the reader expects a 24-byte record");

class DragSourceStreamDataSender {
public:
    explicit DragSourceStreamDataSender(const std::string& fileID);
    virtual ~DragSourceStreamDataSender();
    DragSourceStreamDataSender(const DragSourceStreamDataSender&) = delete;
    DragSourceStreamDataSender& operator=(const DragSourceStreamDataSender&) = delete;

    // False while the previous block is on offer, for an empty block, and
    // when a write fails (no index file is left then).
    bool SendData(const std::string& fileID, const ST_FTC_STREAMINDEX* index, const char* data);
    void ProcessError(const std::string& fileID);

    // The runtime folder's FTC folder, ending with "/".
    static std::string StreamFolder();
    const std::string& Folder() const { return m_strFolder; }
    std::string IndexPath() const { return m_strIndex; }

private:
    void InitFolder();

    std::string m_strFileID;
    std::string m_strFolder;
    std::string m_strData;
    std::string m_strIndex;
    std::string m_strStop;
};
