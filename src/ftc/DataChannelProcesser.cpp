/*
 * Moves files over a packet channel, with one item per transfer in two queues keyed by id under a
 * single mutex. The send queue holds files pushed from here; the receive queue holds arriving
 * files and also the answers to requests from the remote computer. RecvHandler sorts packets by
 * format and status and passes them to their items. Sending items run on worker threads, which
 * InQueueProcess starts while fewer than five count as running in that queue. Removing an item
 * does not wait for its thread; finished threads are joined later, outside the lock.
 */
#include "ftc/DataChannelProcesser.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Formatting.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "common/ThreadCheck.h"
#include "ftc/DataPacketFormat.h"
#include "ftc/FileHelpers.h"
#include "cloud/RestLogMask.h"

using namespace datach;

namespace {

// A new folder (0700) inside parent that nothing else has used: whatever
// the remote computer names can only land in it. Empty when it cannot be
// made.
std::string MakeReceiveFolder(const std::string& parent) {
    if (parent.empty())
        return std::string();
    // mkdtemp writes the chosen characters over the six X's, so the pattern itself ends up as the
    // folder's path.
    std::string pattern = parent + "/received-XXXXXX";
    if (!::mkdtemp(&pattern[0])) {
        LOG_ERROR("cannot make a receive folder in [{}]: {}", parent, std::strerror(errno));
        return std::string();
    }
    return pattern;
}

// The receive folder holds only plain files this processor made.
void RemoveReceiveFolder(const std::string& folder) {
    if (folder.empty())
        return;
    if (DIR* dir = ::opendir(folder.c_str())) {
        const int fd = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlinkat(fd, e->d_name, 0);
        }
        ::closedir(dir);
    }
    if (::rmdir(folder.c_str()) != 0)
        LOG_ERROR("cannot remove the receive folder [{}]: {}", folder, std::strerror(errno));
}

}  // namespace

// transLog_ is built from baseFolder_, so the class has to declare baseFolder_ first: members are
// initialized in declaration order, not in the order of this list. If no folder could be made the
// object can still send, while ReceiveLocked refuses new arrivals.
DataChannelProcesser::DataChannelProcesser(std::weak_ptr<IDataChannelSink> sink,
                                           const std::string& parentFolder,
                                           std::shared_ptr<DataChannelClock> clock,
                                           DataChannelFileHooks hooks)
    : baseFolder_(MakeReceiveFolder(parentFolder)),
      transLog_(std::make_unique<TransLog>(baseFolder_)),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : SteadyDataChannelClock()),
      hooks_(std::move(hooks)) {}

// The order matters: items are stopped under the lock, the threads are joined after it is
// released, and the log and the folder go last, when no worker is left that could touch them.
DataChannelProcesser::~DataChannelProcesser() {
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LOG_INFO("DataCH send queue:{} in dest", sendQueue_.size());
        LOG_INFO("DataCH recv queue:{} in dest", recvQueue_.size());
        ClearQueue(sendQueue_);
        ClearQueue(recvQueue_);
        sendRunning_ = 0;
        recvRunning_ = 0;
        workers.swap(workers_);
    }
    // Every thread was told to stop; a sink may still hold one for a moment.
    JoinAll(workers);
    transLog_.reset();
    RemoveReceiveFolder(baseFolder_);
}

DataChannelProcesser::ItemPtr DataChannelProcesser::NewItem() {
    auto item = std::make_shared<ItemTransfer>(sink_, clock_, hooks_);
    item->SetAckMode(ackMode_);
    item->SetJsonInfo(jsonInfo_);
    // Serials rise with each new item, which is how MakeReceiveRoom and LimitOpenFiles find the
    // oldest one; ids cannot tell, since those of arriving files come from the packets.
    item->SetSerial(++nextSerial_);
    return item;
}

// The iterator is dead after this call. The copied pointer keeps the item alive until the end, and
// the count goes down only for an item that had taken a running slot. The caller holds mutex_.
void DataChannelProcesser::DropReceiveItem(Queue::iterator it, const char* why) {
    const ItemPtr item = it->second;
    LOG_LIMITED_ERROR("[{:x}] receive item dropped: {}", it->first, why);
    if (item->IsStarted() && recvRunning_ > 0)
        --recvRunning_;
    ReleaseItem(item, false, false);
    recvQueue_.erase(it);
}

void DataChannelProcesser::MakeReceiveRoom() {
    while (recvQueue_.size() >= kMaxReceiveItems) {
        // Completed files wait for their callers: they go only when nothing
        // unfinished is left to drop.
        auto oldest = recvQueue_.end();
        auto oldestDone = recvQueue_.end();
        for (auto it = recvQueue_.begin(); it != recvQueue_.end(); ++it) {
            // pick refers to one of the two candidates, so a single pass finds the lowest serial
            // among finished and among unfinished items.
            auto& pick = it->second->IsComplete() ? oldestDone : oldest;
            if (pick == recvQueue_.end() || it->second->GetSerial() < pick->second->GetSerial())
                pick = it;
        }
        DropReceiveItem(oldest != recvQueue_.end() ? oldest : oldestDone, "too many transfers");
    }
}

// Each drop changes the queue, so the count starts over. The item whose packet was just handled is
// counted but never chosen; if no other holds an open file the loop ends.
void DataChannelProcesser::LimitOpenFiles(const ItemPtr& keep) {
    for (;;) {
        size_t open = 0;
        auto oldest = recvQueue_.end();
        for (auto it = recvQueue_.begin(); it != recvQueue_.end(); ++it) {
            if (!it->second->HoldsOpenFile())
                continue;
            ++open;
            if (it->second != keep &&
                (oldest == recvQueue_.end() || it->second->GetSerial() < oldest->second->GetSerial()))
                oldest = it;
        }
        if (open <= kMaxOpenReceiveFiles || oldest == recvQueue_.end())
            return;
        DropReceiveItem(oldest, "too many open files");
    }
}

int DataChannelProcesser::RecvHandler(DATAPACKET& packet, std::string& fileName) {
    if (packet.length < kDataPacketHeaderSize)
        return -1;
    if (!fileName.empty())
        LOG_LIMITED_INFO("RecvHandler fmt: {}, FileName: {}", packet.format, PeerLogText(fileName));
    int r = 0;
    switch (packet.format) {
    case kFmtRequest0:
    case kFmtRequest1:
        // The format is changed in the packet itself before anything is built from it, so both the
        // item that answers and a refusal carry the reply format: kFmtRequest0 becomes
        // kFmtReply80, kFmtRequest1 becomes kFmtReply81.
        packet.format = packet.format == kFmtRequest0 ? kFmtReply80 : kFmtReply81;
        if (packet.status == kStatusData)
            ProcFileRequest(packet);
        else if (packet.status == kStatusResend)
            ProcResendRequest(packet);
        return 0;
    case kFmtPush2:
    case kFmtPush3:
        if (packet.status == kStatusData || packet.status == kStatusData3 || packet.status == kStatusAck)
            r = ProcRecvPacket(packet, fileName);
        break;
    case kFmtReply80:
    case kFmtReply81:
        r = ProcResponse(packet, fileName);
        break;
    default:
        break;
    }
    // Callers take -6 .. 4: info text that is not JSON is bad info to them.
    if (r == -7)
        r = -4;
    return r;
}

void DataChannelProcesser::ProcFileRequest(DATAPACKET& packet) {
    const char* text = reinterpret_cast<const char*>(packet.payload);
    // A path that fills the payload with no NUL gives a length equal to the payload size; it is
    // refused as cut off, and the log shows its first 64 characters.
    const size_t length = strnlen(text, sizeof packet.payload);
    const std::string path(text, length);
    std::string fullPath, name, folder;
    const bool terminated = length < sizeof packet.payload;
    bool answer = terminated && SplitFilePath(path, fullPath, name, folder);
    std::vector<Worker> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer && AnswerRequestLocked(packet, fullPath, name, folder, ended);
        if (!answer)
            LOG_LIMITED_ERROR("[{:x}] request refused for [{}]", packet.id,
                      PeerLogText(terminated ? path : path.substr(0, 64) + "..."));
    }
    if (!answer) {
        // Written without the lock, which the GUI thread takes: a write may
        // wait for a stalled link.
        DATAPACKET refusal = packet;
        // The refusal keeps the id, link and reply format, so that it can be matched to the
        // request. The checksum comes last, after the other fields have their final values.
        refusal.status = kStatusFail;
        refusal.length = kDataPacketHeaderSize;
        std::memset(refusal.payload, 0, sizeof refusal.payload);
        SetChecksum(refusal);
        Send({refusal});
        return;
    }
    JoinEnded(ended);
}

// Runs with mutex_ held and hands finished threads back through ended, since joining belongs after
// the lock. It returns false without changing a queue when the exact path was not offered or its
// size reads as ~0ull.
bool DataChannelProcesser::AnswerRequestLocked(DATAPACKET& packet, const std::string& fullPath,
                                               const std::string& name, const std::string& folder,
                                               std::vector<Worker>& ended) {
    // The remote computer may read only what this side offered.
    if (offered_.count(fullPath) == 0 || GetFileSize(fullPath) == ~0ull)
        return false;
    auto item = NewItem();
    item->SetSender(true);
    item->SetId(packet.id);
    item->SetLink(packet.link);
    item->SetFormat(packet.format);
    item->SetStatus(packet.status);
    item->SetName(name);
    item->SetFolder(folder);
    // A second request with the same id replaces the first. Its slot and its place are given back
    // before MakeReceiveRoom runs, so the replacement does not push out an unrelated transfer.
    auto old = recvQueue_.find(packet.id);
    if (old != recvQueue_.end()) {
        if (old->second->IsStarted() && recvRunning_ > 0)
            --recvRunning_;
        ReleaseItem(old->second, false, false);
        recvQueue_.erase(old);
    }
    MakeReceiveRoom();
    recvQueue_[packet.id] = item;
    InQueueProcess(recvRunning_, recvQueue_, item);
    ended = TakeEndedWorkers();
    return true;
}

void DataChannelProcesser::ProcResendRequest(DATAPACKET& packet) {
    ItemPtr item;
    {
        // Answers to remote requests live in the receive queue and are tried first; an arriving
        // file with the same id is passed over in favour of a pushed one in the send queue.
        std::lock_guard<std::mutex> lock(mutex_);
        auto r = recvQueue_.find(packet.id);
        if (r != recvQueue_.end() && r->second->IsSender()) {
            item = r->second;
        } else {
            auto s = sendQueue_.find(packet.id);
            if (s != sendQueue_.end())
                item = s->second;
        }
    }
    // The packet is read and written without the lock, which the GUI thread
    // takes; the item stays alive through this reference, and a release
    // meanwhile only stops its own thread.
    if (item)
        item->ResendPkt(packet);
}

void DataChannelProcesser::Send(const std::vector<DATAPACKET>& packets) {
    if (packets.empty())
        return;
    if (auto sink = sink_.lock())
        for (const DATAPACKET& p : packets)
            sink->Send(p);
}

int DataChannelProcesser::ProcRecvPacket(DATAPACKET& packet, std::string& fileName) {
    std::vector<DATAPACKET> replies;
    const int result = ReceiveLocked(packet, fileName, replies);
    // The receive's answers leave after the lock is let go.
    Send(replies);
    return result;
}

int DataChannelProcesser::ReceiveLocked(DATAPACKET& packet, std::string& fileName,
                                        std::vector<DATAPACKET>& replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto r = recvQueue_.find(packet.id);
    if (packet.status == kStatusAck) {
        // Answers to the remote computer's requests sit in the receive
        // queue: their acknowledgements belong to their sending threads.
        if (r != recvQueue_.end() && r->second->IsSender()) {
            r->second->OnAck();
            return 0;
        }
        // An arriving file with this id ends the search: the send queue is asked only when the
        // receive queue has no such id.
        if (r == recvQueue_.end()) {
            auto s = sendQueue_.find(packet.id);
            if (s != sendQueue_.end())
                s->second->OnAck();
        }
        return 0;
    }
    if (r != recvQueue_.end()) {
        if (r->second->IsSender())
            return 0;
        const ItemPtr item = r->second;
        const int result = item->RecvResPkt(packet, fileName);
        replies = item->TakeReplies();
        LimitOpenFiles(item);
        return result;
    }
    if (baseFolder_.empty())
        return -1;  // no private folder to receive into
    // A transfer starts with its info packet; data for an id that never
    // announced itself makes nothing.
    if (packet.packetIndex != 1)
        return 0;
    MakeReceiveRoom();
    auto item = NewItem();
    item->SetId(packet.id);
    item->SetLink(packet.link);
    item->SetFormat(packet.format);
    item->SetStatus(packet.status);
    item->SetName(PayloadText(packet));
    item->SetFolder(GetRecvFolder());
    // No InQueueProcess here: an arriving file is handled packet by packet on the calling thread
    // and takes no worker from this class. It stays queued even when its first packet gives a
    // failing result.
    recvQueue_[packet.id] = item;
    const int result = item->RecvResPkt(packet, fileName);
    replies = item->TakeReplies();
    LimitOpenFiles(item);
    return result;
}

int DataChannelProcesser::ProcResponse(DATAPACKET& packet, std::string& fileName) {
    switch (packet.status) {
    case kStatusData:
    case kStatusData3:
    case kStatusAck:
        // A completed reply stays queued (marked complete) until its caller
        // has read the file and removed the transfer.
        return ProcRecvPacket(packet, fileName);
    case kStatusFail:
    case kStatusFail2:
    case kStatusDone: {
        std::lock_guard<std::mutex> lock(mutex_);
        // The id may belong to either queue, so both are searched. Only a pushed file reported
        // with kStatusDone is passed on as done; in the other cases the item is just released.
        QueueRemove(packet, recvRunning_, recvQueue_, false);
        QueueRemove(packet, sendRunning_, sendQueue_, packet.status == kStatusDone);
        return 0;
    }
    default:
        return 0;
    }
}

void DataChannelProcesser::PushFile(uint16_t link, const std::string& path, uint8_t format,
                                    uint16_t status, bool deleteAfter, char* progress, int) {
    // An empty file is skipped without a message, except in a reply format.
    if (GetFileSize(path) == 0 && format != kFmtReply80 && format != kFmtReply81)
        return;
    FileRequest(link, path, format, status, deleteAfter, progress);
}

uint32_t DataChannelProcesser::FileRequest(uint16_t link, const std::string& path, uint8_t format,
                                           uint16_t status, bool deleteAfter, char* progress) {
    std::string fullPath, name, folder;
    if (!SplitFilePath(path, fullPath, name, folder)) {
        LOG_ERROR("not sent: [{}] is not an absolute file path", path);
        return 0;
    }
    auto item = NewItem();
    item->SetSender(true);
    item->SetName(name);
    item->SetFolder(folder);
    item->SetDeleteAfter(deleteAfter);
    item->SetProgressOutput(progress);
    std::vector<Worker> ended;
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Two pushes in one hundredth of a second share a stamp: the next
        // free value keeps ids unique without waiting.
        id = MakeTimeStampId();
        // With 500 and 501 taken, a stamp of 500 becomes 502. Past the largest 32-bit value the id
        // wraps to 0, which is skipped because 0 is the return value for a refused path.
        while (id == 0 || sendQueue_.count(id))
            ++id;
        item->SetId(id);
        item->SetLink(link);
        item->SetStatus(status);
        item->SetFormat(format);
        item->SetStartTime(clock_->EpochMs());
        sendQueue_[id] = item;
        InQueueProcess(sendRunning_, sendQueue_, item);
        ended = TakeEndedWorkers();
    }
    JoinEnded(ended);
    return id;
}

// The caller holds mutex_, which guards workers_. The thread owns a reference, so the item
// outlives its removal from the queue for as long as it is being sent.
void DataChannelProcesser::StartItem(const ItemPtr& item) {
    item->MarkStarted();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([item = ItemPtr(item), ended]() mutable {
            if (item->SendsFile())
                item->AutoPushFile();
            // Let go before the flag is set: if this was the last reference, the item's
            // destruction is finished by the time ended reads true, and the join has next to
            // nothing to wait for.
            item.reset();
            ended->store(true);
        });
        workers_.push_back(Worker{std::move(thread), ended});
    } catch (const std::system_error& e) {
        LOG_ERROR("[{:x}] no thread for {}: {}", item->GetId(), PeerLogText(item->GetName()), e.what());
    }
}

// With an item, starts it if a slot is free; with null, fills a freed slot from the queue. The
// caller holds mutex_ and has already queued the item. At a count of 5, failed and overdue items
// are cleared first: if one of them was started the count falls to 4, the new item starts and it
// is 5 again. If none goes, the item waits in the queue until QueueRemove or RemoveItem calls here
// with null.
void DataChannelProcesser::InQueueProcess(uint8_t& running, Queue& queue, const ItemPtr& item) {
    if (running > 4) {
        for (auto it = queue.begin(); it != queue.end();) {
            const ItemPtr& candidate = it->second;
            const bool failed = candidate->GetErrorCode() != 0;
            // A completed file waits for its caller; it is not overdue.
            const bool overdue = candidate->IsOverdue() && !candidate->IsComplete();
            if (candidate == item || !(failed || overdue)) {
                ++it;
                continue;
            }
            LOG_DEBUG("[{:x}] InQueueProcess Z - remove proc error item({})", it->first, running);
            if (candidate->IsStarted() && running > 0)
                --running;
            ReleaseItem(candidate, false, false);
            it = queue.erase(it);
        }
    }
    if (running > 4) {
        if (item)
            LOG_INFO("[{:x}] InQueueProcess - waiting for send .. A Que({})-[{:02x}] {}", item->GetId(),
                     running, item->GetFormat(), PeerLogText(item->GetName()));
        else
            LOG_INFO("[KNOWN] InQueueProcess - waiting for send .. B Que({})-[--] -", running);
        return;
    }
    if (item) {
        StartItem(item);
        ++running;
        LOG_DEBUG("[{:x}] InQueueProcess A - Start InProc Que({})- [{:x}] {}{}", item->GetId(), running,
                  item->GetFormat(), item->GetFolder(), PeerLogText(item->GetName()));
        return;
    }
    // One item per call, since such a call follows one removal. Arriving files are passed over:
    // they have nothing to send.
    for (auto& [id, candidate] : queue) {
        if (!candidate->IsSender() || candidate->IsStarted() || candidate->IsFinished())
            continue;
        StartItem(candidate);
        ++running;
        LOG_DEBUG("[{:x}] InQueueProcess B - Start InProc Que({})- [{:02x}] finish:{} {}{}", id, running,
                  candidate->GetFormat(), candidate->IsFinished(), candidate->GetFolder(),
                  PeerLogText(candidate->GetName()));
        return;
    }
}

void DataChannelProcesser::QueueRemove(const DATAPACKET& packet, uint8_t& running, Queue& queue,
                                       bool done) {
    auto it = queue.find(packet.id);
    if (it != queue.end()) {
        const ItemPtr item = it->second;
        // Completion counts only when it came over the link the file was sent on; on another link
        // the item is still removed, but without ProcTSDone.
        if (done && item->GetLink() == packet.link)
            item->ProcTSDone();
        if (item->IsStarted() && running > 0)
            --running;
        LOG_DEBUG("[{:x} RemoveItem - Que({:x}) {}{}", packet.id, running, item->GetFolder(),
                  PeerLogText(item->GetName()));
        ReleaseItem(item, false, false);
        queue.erase(it);
    } else {
        LOG_DEBUG("[{:x}] RemoveItem - Que({:x}) not found", packet.id, running);
    }
    if (!queue.empty())
        InQueueProcess(running, queue, nullptr);
    else
        running = 0;
}

// Takes mutex_ itself, so it must not be called with the lock held. Remote and local ids are
// chosen independently and one id may be in both queues, so both are searched; each removal may
// let a waiting item start.
void DataChannelProcesser::RemoveItem(const uint32_t& id, bool keepFiles, bool keepLog) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto r = recvQueue_.find(id);
    if (r != recvQueue_.end()) {
        const ItemPtr item = r->second;
        LOG_DEBUG("1 [{}] RemoveItem recv name:{}, count:{}", id, PeerLogText(item->GetName()), recvRunning_);
        if (item->IsStarted() && recvRunning_ > 0)
            --recvRunning_;
        LOG_DEBUG("2 [{}] RemoveItem recv name:{}, count:{}", id, PeerLogText(item->GetName()), recvRunning_);
        ReleaseItem(item, keepFiles, keepLog);
        recvQueue_.erase(r);
        if (!recvQueue_.empty())
            InQueueProcess(recvRunning_, recvQueue_, nullptr);
    }
    auto s = sendQueue_.find(id);
    if (s != sendQueue_.end()) {
        const ItemPtr item = s->second;
        LOG_DEBUG("1 [{:x}] RemoveItem send name:{}, count:{}", id, PeerLogText(item->GetName()), sendRunning_);
        if (item->IsStarted() && sendRunning_ > 0)
            --sendRunning_;
        LOG_DEBUG("2 [{:x}] RemoveItem send name:{}, count:{}", id, PeerLogText(item->GetName()), sendRunning_);
        ReleaseItem(item, keepFiles, keepLog);
        sendQueue_.erase(s);
        if (!sendQueue_.empty())
            InQueueProcess(sendRunning_, sendQueue_, nullptr);
    }
}

// Does not wait for the item's thread, as callers hold mutex_; the thread stays in workers_ until
// it is joined. Erasing the queue entry and lowering the running count are left to the caller.
void DataChannelProcesser::ReleaseItem(const ItemPtr& item, bool keepFiles, bool keepLog) {
    if (!item)
        return;
    // The thread keeps its own reference; it sees the flag before its next
    // packet and leaves every wait at once.
    item->Stop();
    item->DeleteTempFiles(keepFiles);
    if (keepLog)
        transLog_->RecordItem(item.get());
    else
        transLog_->ForgetItem(item.get());
}

void DataChannelProcesser::ClearQueue(Queue& queue) {
    for (auto& [id, item] : queue)
        ReleaseItem(item, false, false);
    queue.clear();
}

// The caller holds mutex_ and has to join what it gets: destroying a std::thread that is still
// joinable ends the program.
std::vector<DataChannelProcesser::Worker> DataChannelProcesser::TakeEndedWorkers() {
    std::vector<Worker> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->ended->load()) {
            ended.push_back(std::move(*it));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

void DataChannelProcesser::JoinAll(std::vector<Worker>& workers) {
    for (auto& worker : workers)
        if (worker.thread.joinable())
            worker.thread.join();
    workers.clear();
}

void DataChannelProcesser::JoinEnded(std::vector<Worker>& ended) {
    if (ended.empty())
        return;
    // Each thread's last act was to say it ended: the join only collects
    // it. A push or a request may come from the GUI thread.
    threadcheck::AllowedWait allowed("collecting a data-channel item thread that has ended",
                                     std::chrono::milliseconds(100));
    JoinAll(ended);
}

void DataChannelProcesser::OfferFile(const std::string& path) {
    std::string fullPath, name, folder;
    if (!SplitFilePath(path, fullPath, name, folder)) {
        LOG_ERROR("not offered: [{}] is not an absolute file path", path);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests are matched against this text character by character: offering "/a/b.txt" does not
    // answer a request for "/a/./b.txt".
    offered_.insert(fullPath);
}

// Needs the same text as OfferFile. A transfer already under way goes on; later requests for the
// path are refused.
void DataChannelProcesser::WithdrawFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    offered_.erase(path);
}

// Reads a 32-bit little-endian number from bytes 8 to 11 of the file: 02 01 00 00 gives 0x0102,
// whatever the byte order of the machine. A file that cannot be opened or has fewer than 64 bytes
// gives 0xffff.
uint32_t DataChannelProcesser::GetFileType(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        LOG_DEBUG("GetFileType open error, path:[{}], err:[{}]", path, errno);
        return 0xffff;
    }
    unsigned char header[64];
    const size_t n = std::fread(header, 1, sizeof header, file);
    // Saved first, since fclose may change errno.
    const int err = errno;
    std::fclose(file);
    if (n < sizeof header) {
        LOG_LIMITED_ERROR("GetFileType read error, path:[{}], err:[{}]", path, err);
        return 0xffff;
    }
    return static_cast<uint32_t>(header[8]) | (static_cast<uint32_t>(header[9]) << 8) |
           (static_cast<uint32_t>(header[10]) << 16) | (static_cast<uint32_t>(header[11]) << 24);
}

// "/tmp/a.txt" gives folder "/tmp/", name "a.txt" and fullPath unchanged; "/tmp/" has no name and
// is refused. A NUL inside is refused because C file calls would stop reading there and use
// another path. On false the outputs are untouched.
bool DataChannelProcesser::SplitFilePath(const std::string& path, std::string& fullPath,
                                         std::string& name, std::string& folder) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return false;
    const size_t slash = path.rfind('/');
    if (slash + 1 >= path.size())
        return false;
    folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
    fullPath = path;
    return true;
}
