#pragma once
// One file on the data channel. A sending item (a push of this side, or the
// answer to the remote computer's request) runs a thread of its own that
// cuts the file into packets, paces them by the rate it measures and waits
// for an acknowledgement or pauses once per window. A receiving item has no
// thread: the processor hands it each packet under its lock, and it writes
// the data at the packet's offset into a preallocated private temporary
// file, tracks what is missing, gives the completed file its name and sends
// the done notice.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftc/DataChannelClock.h"
#include "ftc/DataPacket.h"
#include "ftc/DataPacketFormat.h"
#include "ftc/IDataChannelSink.h"
#include "ftc/TransLog.h"

class ItemTransfer {
public:
    // Longest wait for the acknowledgement of a window before the item fails.
    static constexpr uint32_t kAckWaitMs = 10000;
    static constexpr uint32_t kPauseMs = 300;
    // Error codes of a sending item.
    enum : uint32_t { kErrNone = 0, kErrOpen = 3, kErrInfo = 4, kErrRead = 5, kErrAckTimeout = 6,
                     kErrSend = 7 };

    ItemTransfer(std::weak_ptr<IDataChannelSink> sink, std::shared_ptr<DataChannelClock> clock,
                 DataChannelFileHooks hooks = {});
    ~ItemTransfer();
    ItemTransfer(const ItemTransfer&) = delete;
    ItemTransfer& operator=(const ItemTransfer&) = delete;

    // Set up before the item is queued; not changed afterwards.
    void SetId(uint32_t id) { id_ = id; }
    void SetLink(uint16_t link) { link_ = link; }
    void SetFormat(uint8_t format) { format_ = format; }
    void SetStatus(uint16_t status) { status_ = status; }
    void SetName(const std::string& name) { name_ = name; }
    void SetFolder(const std::string& folder) { folder_ = folder; }
    void SetDeleteAfter(bool on) { deleteAfter_ = on; }
    void SetProgressOutput(char* out) { progress_ = out; }
    void SetStartTime(int64_t ms) { startTime_ = ms; }
    void SetJsonInfo(bool on) { jsonInfo_ = on; }
    void SetAckMode(bool on);
    // Order of creation in the processor: the oldest items are dropped first
    // when a queue is full.
    void SetSerial(uint64_t serial) { serial_ = serial; }
    uint64_t GetSerial() const { return serial_; }
    // Made by this side to send a file (a push or an answer to a request).
    void SetSender(bool on) { sender_ = on; }
    bool IsSender() const { return sender_; }

    uint32_t GetId() const { return id_; }
    uint16_t GetLink() const { return link_; }
    uint8_t GetFormat() const { return format_; }
    const std::string& GetName() const { return name_; }
    const std::string& GetFolder() const { return folder_; }
    uint32_t GetErrorCode() const { return errorCode_.load(); }
    bool IsFinished() const { return finished_.load(); }
    bool IsStarted() const { return started_.load(); }
    // Started: a sending thread was made for the item.
    void MarkStarted() { started_ = true; }
    // Whether this item sends (its thread runs AutoPushFile).
    bool SendsFile() const;
    bool IsComplete() const { return complete_; }
    // A receiving item whose temporary file is open (processor's lock).
    bool HoldsOpenFile() const { return fd_ >= 0; }
    bool IsOverdue() const;
    const datach::MissingSet& GetLostPkts() const { return missing_; }
    TransLogEntry LogEntry() const;

    // Sending (the item's own thread).
    void AutoPushFile();
    // Ends the sending thread's waits and makes it stop before its next packet.
    void Stop();
    void OnAck();
    void ResendPkt(const DATAPACKET& request);
    void ProcTSDone();

    // Receiving (under the processor's lock). 1 complete, 0 nothing to
    // report (after the info packet of a longer transfer fileName already
    // holds the announced name, whose file does not exist yet), -1 unusable packet or no temporary file, -4 bad info, -6 write
    // or rename failure, -7 info text that is not JSON.
    int RecvResPkt(DATAPACKET& packet, std::string& fileName);
    // Release: closes and deletes the unfinished temporary file this item
    // made; deletes the final file unless kept, and its ".pf" companion.
    void DeleteTempFiles(bool keepFiles);

    int SendPacket(const DATAPACKET& packet);
    // The answers a receive makes (acknowledgements, the done or failure
    // packet) wait in the item until the processor takes them and sends
    // them after letting go of its lock: the lock is one the GUI thread
    // takes, and a write may wait for a stalled link.
    void SendAck(DATAPACKET& received);
    void SendDone(DATAPACKET& received, uint8_t format, uint16_t status = datach::kStatusDone);
    // The answers waiting, oldest first (processor's lock); they are
    // forgotten here.
    std::vector<DATAPACKET> TakeReplies();

private:
    bool BuildFileInfo(DATAPACKET& packet, const std::string& extra);
    int ReceiveInfo(DATAPACKET& packet, std::string& fileName);
    int ReceiveData(DATAPACKET& packet, std::string& fileName);
    int Complete(DATAPACKET& packet, std::string& fileName);
    int CreateTempFile(uint64_t size);
    void CloseTemp();
    // Closes and deletes the temporary file when this item made it.
    void DeleteOwnTemp();
    bool WriteAt(const void* data, size_t n, off_t at);
    // Puts the finished file at to, never over an existing entry.
    bool Rename(const std::string& from, const std::string& to);
    // Waits on this clock until pred or stop or ms; true when pred holds.
    bool Wait(uint32_t ms, const std::function<bool()>& pred);

    std::weak_ptr<IDataChannelSink> sink_;
    std::shared_ptr<DataChannelClock> clock_;
    DataChannelFileHooks hooks_;

    uint32_t id_ = 0;
    uint16_t link_ = 0;
    uint8_t format_ = 0;
    uint16_t status_ = 0;
    std::string name_;
    std::string folder_;
    std::string diskName_;
    std::string tempPath_;
    std::string finalPath_;
    bool deleteAfter_ = false;
    bool sender_ = false;
    bool jsonInfo_ = false;
    char* progress_ = nullptr;
    int64_t startTime_ = 0;
    uint64_t serial_ = 0;

    std::atomic<bool> ackMode_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> errorCode_{0};

    // Guards what the sending thread shares with the processor's callers.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ackArrived_ = false;
    uint64_t size_ = 0;
    uint32_t total_ = 0;
    unsigned char identity_[16] = {};

    // Sending thread only.
    DATAPACKET packet_{};
    uint64_t position_ = 0;
    int percent_ = -1;

    // Receiving (processor's lock).
    int fd_ = -1;
    bool tempCreated_ = false;  // the temporary file at tempPath_ is this item's
    uint32_t lastIndex_ = 0;
    datach::MissingSet missing_;
    bool complete_ = false;
    std::vector<DATAPACKET> replies_;
    // Announced bytes not written yet, counted against free space with those
    // of every other open receiving item (ReleaseSpace gives them back).
    uint64_t claimed_ = 0;
    void ReleaseSpace();
};
