#pragma once
// A session's client of the file-manager protocol: it builds the requests
// (drives and shares, list a folder, delete, new folder, change the remote
// current folder), stamps and checksums them and sends each at once on the
// session's data channel through its packet queue.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filemanager/FM_Param.h"
#include "filemanager/FileManageEventListener.h"
#include "session/IFileManagerSession.h"
#include "filemanager/IconCache.h"
#include "ftc/DataPacket.h"

#include <QPointer>

class Session;

// The one data-channel transfer the manager tracks.
struct FMTransferSlot {
    std::string name;
    std::string localFolder;
    std::string targetFolder;
    uint32_t transferId = 0;
    uint32_t packetsDone = 0;
    uint32_t packetsTotal = 0;
    uint32_t counter = 0;
    uint8_t flag = 1;
    uint64_t createTime = 0;
    uint64_t modifyTime = 0;
    uint64_t accessTime = 0;
};

#pragma pack(push, 1)
// File times of an upload or a new folder, 100-ns units since 1601, each
// split into its high and low 32 bits.
struct FolderTimes {
    uint8_t flag = 1;
    uint8_t reserved[3] = {0, 0, 0};
    uint32_t createHigh = 0;
    uint32_t createLow = 0;
    uint32_t modifyHigh = 0;
    uint32_t modifyLow = 0;
    uint32_t accessHigh = 0;
    uint32_t accessLow = 0;
};
#pragma pack(pop)
static_assert(sizeof(FolderTimes) == 28, "folder times layout");

// Request ids: the local time of day as eight BCD nibbles HHMMSScc.
uint32_t MakePacketStamp();
uint32_t MakePacketStamp(std::chrono::system_clock::time_point now);
// XOR of the bytes 1 .. length-1 (0 below length 2).
uint8_t PacketChecksum(const DATAPACKET& packet);

// Outgoing requests. Every pushed packet leaves at once: the entry is taken
// out under the queue mutex and sent after the mutex is released, so the
// queue mutex is never held while the session's send lock is taken.
class FMPacketQueue {
public:
    // Sends the finished 1460-byte packet; 0 when sent.
    using Sender = std::function<int(const DATAPACKET&)>;

    explicit FMPacketQueue(Sender sender);
    ~FMPacketQueue();

    // False for a null packet, while the queue is being cleared, or for a
    // packet equal to one still queued. Every accepted packet is sent at
    // once and not kept: no request waits for the reply to an earlier one.
    bool Push(const DATAPACKET* packet);
    // A reply drops the entries up to the one it answers, then the next
    // waiting entry (if any) is sent. As Push keeps no entry, the queue is
    // empty here and a reply sends nothing.
    void OnReply(const DATAPACKET* reply);
    void Clear();
    size_t Size();

private:
    struct Entry {
        DATAPACKET packet;
        bool sent = false;
    };
    void SendNext();
    // True when the session reported a failure.
    bool SendEntry(Entry& entry);

    std::mutex mutex_;
    int blocked_ = 0;  // Clear calls running; a push meanwhile is refused
    std::deque<Entry> queue_;
    Sender sender_;
};

class FileManager {
public:
    FileManager(std::shared_ptr<Session> session, uint16_t remotePlatform, bool flag);
    // Any session that offers what the manager uses.
    FileManager(std::weak_ptr<IFileManagerSession> session, uint16_t remotePlatform);
    ~FileManager();
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    void SetSessionLogId(uint64_t id) { sessionLogId_ = id; }
    bool Destroy();

    void SetRemoteOsType(uint16_t code);
    char GetRemoteSeparator() const { return remoteSeparator_; }
    std::string JoinPath(const std::string& folder, const std::string& name, bool local) const;
    // The runtime folder followed by "/Corvantis/CorvantisRemote/", made
    // (0700, with missing parents) when it does not exist.
    bool PrepareWorkFolder();

    bool RequestShares();
    bool RequestListFolder(const std::string& folder, const std::string& name);
    // Sends the indices in requests of at most 702, in selection order, each
    // with the count it carries. Always 0.
    int Cmd_DeleteFiles(const std::string& path, const std::vector<uint32_t>& indices);
    bool Cmd_NewFolder(const std::string& path, const std::string& name, const FolderTimes* times);
    int RequestChangePath(const std::string& path);

    IconCache* GetIconCache() { return &iconCache_; }
    int32_t GetParentIconIndex() const { return parentIconIndex_; }

    // The receiver of parsed replies: the window (queued to its
    // UpdateRemoteModel) or, without one, the listener (on the calling
    // thread). Either owns each object it gets. Owners clear themselves here
    // before they go.
    void SetWindow(IFileManagerWindow* window);
    void SetEventListener(FileManageEventListener* listener);

    // One packet handed on by the session (with its completed package file,
    // if any): parsed into at most one reply object and delivered. False
    // only for a null packet.
    bool ResponseProcess(DATAPACKET* packet, uint32_t* fileType, std::string& filePath);

    // Parsers over a reply payload; each returns a new object or null and
    // never reads outside [payload, payload + size).
    static FM_ParamFiles* ParseFolderList(int kind, const uint8_t* payload, size_t size);
    static FM_ParamSearch* ParseSearchList(const uint8_t* payload, size_t size);
    static FM_ParamShares* ParseShares(const uint8_t* payload, size_t size);
    static FM_ParamIcon* ParseIcons(const uint8_t* payload, size_t size);
    static FM_ParamPathChg* ParsePathChange(const DATAPACKET& packet);
    static FM_ParamBase* ProcFileOpResp(const DATAPACKET& packet);
    static FM_ParamBase* ParsePacketReply(const DATAPACKET& packet, uint32_t fileType);
    static uint32_t FileOpResultCode(int16_t status);
    // The string at bytes (at most `available` bytes searched for its NUL)
    // cut to 1023 bytes; returns its byte length plus one, 0 when no NUL
    // lies within reach.
    static size_t ReadPacketString(const uint8_t* bytes, size_t available, std::string& out);
    // The payload of a reply package (68-byte header, then the payload);
    // null when the file is short of what its header announces or the
    // header announces more than `limit` bytes.
    static std::unique_ptr<uint8_t[]> ReadReplyFile(const std::string& path, uint32_t& size,
                                                    size_t limit);
    // The most a reply of the file type may hold (0 for a type no parser
    // reads): a drive list is small, a listing of the largest folder a few
    // megabytes; a package announcing more is not read.
    static size_t ReplyPayloadLimit(uint32_t fileType);
    static uint32_t GetReplyFileType(const std::string& path);
    FM_ParamBase* ParseReplyFile(uint32_t fileType, const uint8_t* payload, size_t size);
    // Moves the reply's pictures into the cache: the object delivered to
    // the window keeps only the ids.
    void CacheIcons(FM_ParamIcon* icons);

    // Data-channel transfers of the slot.
    FM_ParamDownload* ProcFileDownload(const std::string& filePath);
    FM_ParamUpload* ProcFileUpload(const DATAPACKET& packet);
    int SendFilePushInfo(const std::string& path, DATAPACKET* packet);
    int HandlerDataCHRcv(DATAPACKET& packet, std::string* name, uint32_t* type, uint8_t* format,
                         uint8_t* counter, uint32_t* done);
    void UpdateTransferProgress(const DATAPACKET& packet);
    void OnPushInfo(const DATAPACKET& packet);
    // Replaces `to` in one step; across file systems through a temporary
    // file in the target folder. The old target stays when it fails.
    static bool MoveIntoPlace(const std::string& from, const std::string& to);
    void ResetState();

    // Sets the three strings and the flag and zeroes every number.
    void SetTransferSlot(const std::string& name, const std::string& localFolder,
                         const std::string& targetFolder, uint8_t flag);
    // Cancels the current transfer: without keepDataChannel its data-channel
    // item is removed first (param1 1), then command message 101 goes out
    // with the transfer id; the slot is reset either way.
    void AbortTransfer(bool keepDataChannel);
    // The remote computer cancelled: drop the current transfer's item.
    void HandleFileCancel();

    static constexpr size_t kMaxDeleteIndices = 702;

private:
    static DATAPACKET NewRequest(uint8_t command);
    bool Push(const DATAPACKET& packet);

    void RemoveCurrentItemLocked();
    void Deliver(FM_ParamBase* object);

    std::unique_ptr<FMPacketQueue> queue_;
    int32_t parentIconIndex_ = -1;
    IconCache iconCache_;
    std::mutex slotMutex_;
    FMTransferSlot slot_;
    std::mutex receiverMutex_;
    IFileManagerWindow* window_ = nullptr;
    QPointer<QObject> windowObject_;
    // Replies waiting for the window. A reply answers a request the window
    // made, and it makes few at a time; the agent may send replies unasked
    // at any rate, so beyond this many waiting ones a reply is dropped
    // instead of kept. The window takes one reply per pass of its event
    // loop, so however many wait, its other events come between them.
    static constexpr size_t kMaxWaitingReplies = 8;
    struct WaitingReplies {
        std::mutex mutex;
        std::deque<std::unique_ptr<FM_ParamBase>> replies;
        bool handOverPosted = false;  // a call to take the next one is queued
    };
    static void HandOverNext(const std::shared_ptr<WaitingReplies>& waiting,
                             IFileManagerWindow* window, QObject* context);
    std::shared_ptr<WaitingReplies> waiting_ = std::make_shared<WaitingReplies>();
    FileManageEventListener* listener_ = nullptr;
    std::string offeredPath_;  // under slotMutex_
    uint16_t remotePlatform_ = 0;
    char remoteSeparator_ = '\\';
    char localSeparator_ = '/';
    std::weak_ptr<IFileManagerSession> session_;
    bool flag_ = false;
    uint64_t sessionLogId_ = 0;
};
