#pragma once
// The data channel's file mover for one remote session. It routes every
// data-channel packet that is not the session's own by format and status,
// keeps the items this side pushes (send queue) and the items the remote
// computer started (receive queue: its pushes, its replies, and the answers
// this side sends to its requests), lets at most five items of a queue send
// at once, and releases items with their files and transfer-log records.
// Received files land in a private folder of the processor's own, made
// fresh when it is created and removed with it; no file outside it is ever
// created, replaced or deleted for the remote computer.
//
// Threads: RecvHandler, PushFile, RemoveItem and the offer calls may come
// from any thread (the GUI thread among them); each takes the one processor
// lock for its run. Nothing is written to the link under that lock: the
// answers a receive makes, a refusal and a resend are sent after it is let
// go, as a write may wait for a stalled link. Every sending item has a
// thread that the processor owns: a release sets the item's stop flag and
// drops the queue's reference (the thread keeps its own), and ended threads
// are joined outside the lock on the next push and in the destructor, which
// waits for all of them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ftc/DataChannelClock.h"
#include "ftc/DataPacket.h"
#include "ftc/IDataChannelSink.h"
#include "ftc/ItemTransfer.h"
#include "ftc/TransLog.h"

class DataChannelProcesser {
public:
    using ItemPtr = std::shared_ptr<ItemTransfer>;
    using Queue = std::map<uint32_t, ItemPtr>;

    // What the remote computer can make one processor keep. A session
    // receives a handful of packages and file-manager replies at a time;
    // the limits leave ample room above that.
    // Items of the receive queue (its pushes, its replies and the answers to
    // its requests); a new one drops the oldest unfinished item first.
    static constexpr size_t kMaxReceiveItems = 64;
    // Temporary files open at once; a new one closes and drops the oldest
    // unfinished transfer that holds one.
    static constexpr size_t kMaxOpenReceiveFiles = 16;

    // Sends through the sink; receives into a fresh private folder in the
    // user's runtime folder.
    explicit DataChannelProcesser(std::weak_ptr<IDataChannelSink> sink);
    // As above, keeping the sink for as long as the processor lives (the
    // session's adapter, which nobody else holds).
    static std::unique_ptr<DataChannelProcesser> Owning(std::shared_ptr<IDataChannelSink> sink);
    // Everything given, the clock and the file calls too. Received files
    // land in a fresh private folder (0700) made inside parentFolder, which
    // the destructor removes with everything in it.
    DataChannelProcesser(std::weak_ptr<IDataChannelSink> sink, const std::string& parentFolder,
                         std::shared_ptr<DataChannelClock> clock = nullptr,
                         DataChannelFileHooks hooks = {});
    ~DataChannelProcesser();
    DataChannelProcesser(const DataChannelProcesser&) = delete;
    DataChannelProcesser& operator=(const DataChannelProcesser&) = delete;

    // Copied into every item created afterwards.
    void SetAckMode(bool on) { ackMode_ = on; }
    void SetJsonInfo(bool on) { jsonInfo_ = on; }

    // The names the session assigns: itemOption1 and ackEnabled are the ack
    // mode, itemOption2 the JSON info flag. The last assignment wins.
    class OptionRef {
    public:
        explicit OptionRef(std::atomic<bool>& target) : target_(target) {}
        OptionRef& operator=(bool on) {
            target_ = on;
            return *this;
        }
        operator bool() const { return target_; }

    private:
        std::atomic<bool>& target_;
    };

    // 1 when the packet completed a received file, whose name in the receive
    // folder is then in fileName (the file stays until RemoveItem); 0 nothing
    // to report: fileName may then already hold the name that the info packet
    // of a longer transfer announced, but that file is not there yet and must
    // not be read; -1 a packet that cannot be used; -4 bad info; -6 the data
    // could not be written or the file not named. Always within -6 .. 1.
    int RecvHandler(DATAPACKET& packet, std::string& fileName);
    // Queues the file for sending, unless it is empty and not a reply.
    void PushFile(uint16_t link, const std::string& path, uint8_t format, uint16_t status,
                  bool deleteAfter, char* progress, int unused = 0);
    // Returns the id the item got; 0 when it was not queued.
    uint32_t FileRequest(uint16_t link, const std::string& path, uint8_t format, uint16_t status,
                         bool deleteAfter, char* progress);
    // Removes the transfer from both queues and releases it.
    void RemoveItem(const uint32_t& id, bool keepFiles, bool keepLog);

    // Only files offered here may be read by the remote computer's requests,
    // and only until withdrawn. Paths must be absolute.
    void OfferFile(const std::string& path);
    void WithdrawFile(const std::string& path);

    // The package type (uint32 at offset 8 of the 64-byte header); 0xffff
    // when the file cannot be opened or holds fewer than 64 bytes.
    static uint32_t GetFileType(const std::string& path);
    // The private folder received files land in, with its trailing "/";
    // "/" alone when it could not be made (nothing is received then).
    std::string GetRecvFolder() const { return baseFolder_ + "/"; }

    // (full path, name, folder); false for a path that is not absolute or
    // names no file.
    static bool SplitFilePath(const std::string& path, std::string& fullPath, std::string& name,
                              std::string& folder);

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    void ProcFileRequest(DATAPACKET& packet);
    // Queues the answer to a request for an offered file (lock held); false
    // when the file may not or cannot be read.
    bool AnswerRequestLocked(DATAPACKET& packet, const std::string& fullPath,
                             const std::string& name, const std::string& folder,
                             std::vector<Worker>& ended);
    void ProcResendRequest(DATAPACKET& packet);
    int ProcRecvPacket(DATAPACKET& packet, std::string& fileName);
    // ProcRecvPacket's work under the lock; the answers to send come back
    // in `replies`.
    int ReceiveLocked(DATAPACKET& packet, std::string& fileName, std::vector<DATAPACKET>& replies);
    // Sends through the sink, without the lock.
    void Send(const std::vector<DATAPACKET>& packets);
    int ProcResponse(DATAPACKET& packet, std::string& fileName);
    ItemPtr NewItem();
    // Makes room in the receive queue for one more item: the oldest
    // unfinished item goes first, then the oldest completed one.
    void MakeReceiveRoom();
    // Closes transfers past the open-file limit, oldest first, sparing keep.
    void LimitOpenFiles(const ItemPtr& keep);
    // Removes an item of the receive queue with its files (lock held).
    void DropReceiveItem(Queue::iterator it, const char* why);
    void InQueueProcess(uint8_t& running, Queue& queue, const ItemPtr& item);
    void StartItem(const ItemPtr& item);
    void QueueRemove(const DATAPACKET& packet, uint8_t& running, Queue& queue, bool done);
    void ReleaseItem(const ItemPtr& item, bool keepFiles, bool keepLog);
    void ClearQueue(Queue& queue);
    // Takes the ended workers out under the lock; the caller joins them
    // after releasing it.
    std::vector<Worker> TakeEndedWorkers();
    static void JoinAll(std::vector<Worker>& workers);
    // Joins threads that have said they ended.
    static void JoinEnded(std::vector<Worker>& ended);

    std::mutex mutex_;
    std::string baseFolder_;
    Queue sendQueue_;
    Queue recvQueue_;
    std::unique_ptr<TransLog> transLog_;
    std::atomic<bool> ackMode_{true};
    std::atomic<bool> jsonInfo_{false};
    uint8_t sendRunning_ = 0;
    uint8_t recvRunning_ = 0;
    std::shared_ptr<IDataChannelSink> ownSink_;  // the sink it keeps, when made by Owning
    std::weak_ptr<IDataChannelSink> sink_;
    std::shared_ptr<DataChannelClock> clock_;
    DataChannelFileHooks hooks_;
    std::set<std::string> offered_;
    std::vector<Worker> workers_;
    uint64_t nextSerial_ = 0;

public:
    OptionRef itemOption1{ackMode_};
    OptionRef itemOption2{jsonInfo_};
    OptionRef ackEnabled{ackMode_};
};
