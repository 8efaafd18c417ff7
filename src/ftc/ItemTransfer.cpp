/*
 * Moves one file as numbered packets, either sending or receiving it. Packet 1 describes the file
 * and packets 2 to total carry its chunks. The sender runs AutoPushFile, which paces itself in
 * windows and is woken through the condition variable by OnAck and Stop, while ResendPkt repeats
 * single packets. The receiver passes packets to RecvResPkt, which writes them into a temporary
 * file, tracks gaps and renames the file once it is whole. Acknowledgements and done notices are
 * only queued there, so the caller has to collect them with TakeReplies. Receiving items of all
 * sessions share one count of claimed disk space.
 */
#include "ftc/ItemTransfer.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cloud/RestLogMask.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "ftc/FileHelpers.h"

using namespace datach;

namespace {

// The done notice answers a push (2, 3) or a reply (0x80, 0x81) with the
// reply format the sender expects.
uint8_t DoneFormat(uint8_t transferFormat) {
    return (transferFormat == kFmtPush2 || transferFormat == kFmtReply81) ? kFmtReply80 : kFmtReply81;
}

// The id is padded to 8 digits: 0x1A2B with the prefix "." gives ".00001A2B". The buffer leaves
// room for a prefix of up to 7 characters.
std::string HexId(uint32_t id, const char* prefix) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%08X", prefix, id);
    return text;
}

// Bytes the folder may still take, or UINT64_MAX when it cannot be asked.
uint64_t FreeSpace(const std::string& folder) {
    struct statvfs vfs {};
    // The maximum lets the size check pass, so a folder that can't be asked doesn't block the
    // transfer; a full disk then shows up as a write error.
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Announced bytes that open receiving items have not written yet, over every
// session: their temporary files are sparse and all of them land in the
// runtime folder, so each announced size is checked against the free space
// less what the others still claim.
std::mutex g_claimMutex;
uint64_t g_claimed = 0;

}  // namespace

// Gives back what this item still claims. Calling it again does nothing because claimed_ is then
// 0, so the error paths may overlap. The minimum keeps the shared unsigned count from wrapping.
void ItemTransfer::ReleaseSpace() {
    if (claimed_ == 0)
        return;
    std::lock_guard<std::mutex> lock(g_claimMutex);
    g_claimed -= std::min(g_claimed, claimed_);
    claimed_ = 0;
}

ItemTransfer::ItemTransfer(std::weak_ptr<IDataChannelSink> sink,
                           std::shared_ptr<DataChannelClock> clock, DataChannelFileHooks hooks)
    : sink_(std::move(sink)), clock_(clock ? std::move(clock) : SteadyDataChannelClock()),
      hooks_(std::move(hooks)) {}

// Closes the descriptor and returns the claim, but leaves files on disk; removing them is up to
// DeleteTempFiles.
ItemTransfer::~ItemTransfer() {
    CloseTemp();
    ReleaseSpace();
}

// Clearing the flag keeps an acknowledgement from before the switch from satisfying the next wait.
void ItemTransfer::SetAckMode(bool on) {
    ackMode_ = on;
    std::lock_guard<std::mutex> lock(mutex_);
    ackArrived_ = false;
}


// The push formats send the file in any status; the two reply formats do so only while the status
// is the data one.
bool ItemTransfer::SendsFile() const {
    return sender_ && (format_ == kFmtPush2 || format_ == kFmtPush3 ||
           ((format_ == kFmtReply80 || format_ == kFmtReply81) && status_ == kStatusData));
}

bool ItemTransfer::IsOverdue() const { return clock_->EpochMs() - startTime_ > 4999; }

TransLogEntry ItemTransfer::LogEntry() const {
    TransLogEntry entry;
    entry.id = id_;
    entry.fileName = name_;
    entry.folder = folder_;
    std::lock_guard<std::mutex> lock(mutex_);
    entry.size = size_;
    entry.totalPackets = total_;
    // 32 digits and a final NUL. Each step writes two digits and a NUL, which the next step
    // overwrites.
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02X", identity_[i]);
    entry.md5.assign(hex, 32);
    entry.index = lastIndex_;
    entry.missing = missing_.ToText();
    return entry;
}

// The strong reference keeps the session's record alive for the length of the call. -1 means it is
// already gone.
int ItemTransfer::SendPacket(const DATAPACKET& packet) {
    const auto sink = sink_.lock();
    if (!sink)
        return -1;
    return sink->Send(packet);
}

// Sleeps until pred holds, the item is stopped or the time is over. The predicate runs with mutex_
// held, so it must not lock it again. A stop gives false even when pred holds.
bool ItemTransfer::Wait(uint32_t ms, const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    clock_->WaitFor(lock, cv_, ms, [&] { return stop_.load() || pred(); });
    return !stop_ && pred();
}

void ItemTransfer::Stop() {
    {
        // Set under the mutex although Wait reads it as an atomic: otherwise the change could fall
        // between a waiter's test and its sleep, and the wakeup would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
}

void ItemTransfer::OnAck() {
    // Without ack mode nobody waits for the flag.
    if (!ackMode_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ackArrived_ = true;
    }
    cv_.notify_all();
}

bool ItemTransfer::BuildFileInfo(DATAPACKET& packet, const std::string& extra) {
    uint64_t size;
    unsigned char identity[16];
    {
        // Copies are taken so that the packet is built without holding the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        size = size_;
        std::memcpy(identity, identity_, sizeof identity);
    }
    const bool json = jsonInfo_ && (format_ == kFmtReply80 || format_ == kFmtReply81);
    const bool built = json ? BuildJsonInfo(packet, name_, size)
                            : BuildBinaryInfo(packet, name_, size, identity, extra);
    if (built)
        SetChecksum(packet);
    return built;
}

// Sends the whole file on the calling thread: the info packet, then each chunk in order. A failure
// sets errorCode_ and ends the run. A stop noticed in the loop ends it without an error code, and
// finished_ alone tells whether everything went out.
void ItemTransfer::AutoPushFile() {
    const std::string path = folder_ + name_;
    const uint64_t size = GetFileSize(path);
    if (size == ~0ull) {
        errorCode_ = kErrOpen;
        LOG_ERROR("Failed to open {}", path);
        return;
    }
    const uint32_t total = TotalForSize(size);
    LOG_DEBUG("AutoPushFile lSize[{}], lCount[{}], lRemainder[{}]", kChunk, total, size % kChunk);
    unsigned char identity[16];
    // The file is hashed before the lock is taken, so LogEntry and ResendPkt don't have to wait
    // for it.
    MakeFileMd5(path, identity);
    {
        // Size and packet count change together, so ResendPkt never pairs a new count with an old
        // size.
        std::lock_guard<std::mutex> lock(mutex_);
        size_ = size;
        total_ = total;
        std::memcpy(identity_, identity, sizeof identity_);
    }
    std::memset(&packet_, 0, sizeof packet_);
    packet_.link = link_;
    packet_.format = format_;
    packet_.status = status_;
    packet_.id = id_;
    packet_.totalPackets = total;
    packet_.packetIndex = 1;
    // A packet without a usable info would open a transfer the receiver
    // cannot name or size: fail before anything is sent.
    if (total == 0 || !BuildFileInfo(packet_, folder_)) {
        errorCode_ = kErrInfo;
        LOG_ERROR("No info packet for {}, nothing sent", path);
        return;
    }
    FILE* file = OpenFile(path, true);
    if (!file) {
        errorCode_ = kErrOpen;
        LOG_ERROR("Failed to open {}", path);
        return;
    }
    // Only a packet the session took counts as sent: a failed write (or one
    // refused while the session stops) fails the item at once, instead of
    // marking it finished or leaving it to the acknowledgement timeout.
    auto send = [this](const DATAPACKET& packet) {
        const int r = SendPacket(packet);
        if (r == 0)
            return true;
        errorCode_ = kErrSend;
        LOG_ERROR("Sending packet {} of {} failed: {}", packet.packetIndex, name_, r);
        return false;
    };
    uint64_t t0 = clock_->NowMs();
    bool ok = send(packet_);
    uint32_t window = 256;
    uint32_t inWindow = 0;
    bool running = true;
    // Packet 1 was the info, so chunks start at 2. With a total of 1 the loop is skipped and the
    // item finishes right after the info packet.
    for (uint32_t index = 2; ok && index <= total; ++index) {
        if (stop_) {
            ok = false;
            break;
        }
        const uint32_t want = ChunkLength(size, index);
        const size_t n = std::fread(packet_.payload, 1, want, file);
        if (n != want) {
            errorCode_ = kErrRead;
            LOG_ERROR("Read of {} ended early at packet {}", path, index);
            ok = false;
            break;
        }
        // packet_ is reused, so a short last chunk would otherwise be followed by bytes of the
        // chunk before it.
        if (n < kChunk)
            std::memset(packet_.payload + n, 0, kChunk - n);
        packet_.packetIndex = index;
        packet_.length = static_cast<uint16_t>(kDataPacketHeaderSize + n);
        position_ += n;
        // The timer restarts with the first packet after a window closes, so the pause or the
        // acknowledgement wait isn't counted in the next window's time.
        if (!running) {
            t0 = clock_->NowMs();
            running = true;
        }
        // The info packet isn't counted, so the first window of 256 closes with packet 257.
        // NextWindow then picks the next size from the current one and the time the window took.
        if (++inWindow >= window) {
            const uint64_t now = clock_->NowMs();
            window = NextWindow(window, now - t0);
            inWindow = 0;
            running = false;
            if (ackMode_) {
                // The packet that closes the window carries the request itself, so it must be
                // flagged before the checksum is made.
                packet_.flags |= kFlagWantAck;
            } else {
                // The predicate never holds, so this is a plain pause that Stop can cut short.
                Wait(kPauseMs, [] { return false; });
                if (stop_) {
                    ok = false;
                    break;
                }
            }
        }
        // The done notice may come back before this thread runs again.
        if (index == total)
            finished_ = true;
        // Made last, after index, length, flags and payload have their final values.
        SetChecksum(packet_);
        if (!send(packet_)) {
            finished_ = false;
            ok = false;
            break;
        }
        if (packet_.flags & kFlagWantAck) {
            // The same packet goes round the loop again; with the flag left on, every later packet
            // would ask for an acknowledgement and wait.
            packet_.flags &= static_cast<uint8_t>(~kFlagWantAck);
            const bool acked = Wait(kAckWaitMs, [this] { return ackArrived_; });
            // Tested before acked, because Wait also returns false on a stop and that must not be
            // reported as a timeout.
            if (stop_) {
                ok = false;
                break;
            }
            if (!acked) {
                errorCode_ = kErrAckTimeout;
                LOG_ERROR("No acknowledgement for {} at packet {} within {} ms", name_, index, kAckWaitMs);
                ok = false;
                break;
            }
            // Used up here, so that the next window waits for an acknowledgement of its own.
            std::lock_guard<std::mutex> lock(mutex_);
            ackArrived_ = false;
        }
        if (size) {
            // Integer division rounds down: 999 of 1000 bytes still show 99. Progress is written
            // only when the whole percentage changes.
            const int percent = static_cast<int>(position_ * 100 / size);
            if (percent != percent_) {
                percent_ = percent;
                LOG_DEBUG("{} {}%", name_, percent);
                if (progress_)
                    *progress_ = static_cast<char>(percent);
            }
        }
    }
    CloseFile(file);
    // Needed for a file that has only the info packet; otherwise the loop has already set it.
    if (ok)
        finished_ = true;
}

// Answers a request for one packet again. It builds a packet of its own and opens the file
// separately, so neither packet_ nor the read position of a running AutoPushFile is disturbed.
void ItemTransfer::ResendPkt(const DATAPACKET& request) {
    if (!SendsFile())
        return;
    const uint32_t index = request.packetIndex;
    uint64_t size;
    uint32_t total;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size = size_;
        total = total_;
    }
    // Before the thread has sized the file there is nothing to send again.
    if (index == 0 || total == 0 || index > total)
        return;
    const std::string path = folder_ + name_;
    if (GetFileSize(path) == ~0ull)
        return;
    DATAPACKET packet{};
    packet.link = link_;
    packet.format = format_;
    packet.status = status_;
    packet.id = id_;
    packet.totalPackets = total;
    if (index == 1) {
        if (!BuildFileInfo(packet, folder_))
            return;
    } else {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        // Packet 2 starts at offset 0 and packet 5 at 3 * kChunk. The widening to 64 bits comes
        // before the multiplication, which could overflow 32 bits for large files.
        const off_t at = static_cast<off_t>(static_cast<uint64_t>(index - 2) * kChunk);
        const ssize_t n = ::pread(fd, packet.payload, ChunkLength(size, index), at);
        ::close(fd);
        if (n < 0)
            return;
        packet.length = static_cast<uint16_t>(kDataPacketHeaderSize + n);
    }
    packet.packetIndex = index;
    SetChecksum(packet);
    SendPacket(packet);
}

void ItemTransfer::ProcTSDone() {
    // The source is removed only for a push that sent everything; after an error or a stop it
    // stays.
    if (finished_ && deleteAfter_ && (format_ == kFmtPush2 || format_ == kFmtPush3)) {
        const std::string path = folder_ + name_;
        DeleteFile(path);
        LOG_DEBUG("[{:x}] ProcTSDone - [{:02x}] - {}", id_, format_, path);
    }
}

// Queues an acknowledgement if the sender asked for one. The received packet is changed as well:
// it takes the ack status and a new checksum.
void ItemTransfer::SendAck(DATAPACKET& received) {
    if (!ackMode_ || !(received.flags & kFlagWantAck))
        return;
    received.status = kStatusAck;
    SetChecksum(received);
    DATAPACKET ack = received;
    // Only this format is swapped; the others go back as they came, and the checksum is made again
    // to match.
    if (ack.format == kFmtReply81)
        ack.format = kFmtPush2;
    SetChecksum(ack);
    replies_.push_back(ack);
}

// Queues the closing notice, a copy of the received packet with its length cut to the header. The
// caller's packet gets the new status too, but keeps its length and checksum.
void ItemTransfer::SendDone(DATAPACKET& received, uint8_t format, uint16_t status) {
    received.status = status;
    DATAPACKET done = received;
    done.format = format;
    done.status = status;
    done.length = kDataPacketHeaderSize;
    SetChecksum(done);
    replies_.push_back(done);
}

std::vector<DATAPACKET> ItemTransfer::TakeReplies() {
    std::vector<DATAPACKET> taken;
    // The swap empties the queue, so each reply is handed out once.
    taken.swap(replies_);
    return taken;
}

void ItemTransfer::CloseTemp() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks it closed: a second close could hit an unrelated file that was given the same
        // number, and ReceiveData refuses data while this is negative.
        fd_ = -1;
    }
}

// Writes all n bytes at the offset or fails with errno set, which ReceiveData logs. A single
// pwrite may take only part of the data, so the loop goes on from where it ended.
bool ItemTransfer::WriteAt(const void* data, size_t n, off_t at) {
    if (hooks_.write)
        return hooks_.write(fd_, data, n, at);
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd_, p, n, at);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0) {
            // pwrite sets no errno when it returns 0, so a stale value would be logged otherwise.
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// Complete reads errno after a failure, so a hook has to set it too, with EEXIST for a taken name.
bool ItemTransfer::Rename(const std::string& from, const std::string& to) {
    if (hooks_.rename)
        return hooks_.rename(from, to);
    return RenameFileNoReplace(from, to);
}

void ItemTransfer::DeleteOwnTemp() {
    CloseTemp();
    ReleaseSpace();
    // Deletes only a file this item created. When the exclusive open failed because the name was
    // taken, that entry belongs to someone else and stays.
    if (tempCreated_)
        DeleteFile(tempPath_);
    tempCreated_ = false;
}

int ItemTransfer::CreateTempFile(uint64_t size) {
    // A fresh private file: an entry that already has the name is never
    // removed or followed; the transfer fails instead.
    const int fd =
        ::open(tempPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_ERROR("CreateEmpty file failed:{}", errno);
        return -1;
    }
    // Set before the size is, so that DeleteOwnTemp below removes the new file if ftruncate fails.
    // fd_ isn't set yet at that point, hence the separate close.
    tempCreated_ = true;
    // Giving the file its full length at once lets chunks be written at their offsets in whatever
    // order they arrive.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        LOG_ERROR("CreateEmpty file failed:{}", errno);
        ::close(fd);
        DeleteOwnTemp();
        return -1;
    }
    fd_ = fd;
    return 0;
}

// Takes one packet of the transfer: 1 when the file is complete, 0 to go on, negative when the
// packet was refused or a file operation failed.
int ItemTransfer::RecvResPkt(DATAPACKET& packet, std::string& fileName) {
    tempPath_ = folder_ + HexId(id_, ".");
    if (complete_)
        return 0;  // late copies after the file was named
    // lastIndex_ stays 0 until an info packet is accepted. Chunks that arrive earlier are dropped,
    // since neither size nor file exists yet; later copies of the info are dropped below.
    if (lastIndex_ == 0)
        return packet.packetIndex == 1 ? ReceiveInfo(packet, fileName) : 0;
    if (packet.packetIndex <= 1)
        return 0;
    return ReceiveData(packet, fileName);
}

int ItemTransfer::ReceiveInfo(DATAPACKET& packet, std::string& fileName) {
    // Clears what an earlier info packet may have left, including its claim, so the size isn't
    // claimed twice.
    DeleteOwnTemp();
    const std::string text = PayloadText(packet);
    // The packet's text has to equal the name the item holds so far; name_ is replaced by the
    // parsed name only after all checks pass.
    if (text != name_)
        return -4;
    FileInfo info;
    const bool json = jsonInfo_ && (format_ == kFmtReply80 || format_ == kFmtReply81);
    const InfoResult r = json ? ParseJsonInfo(packet, info) : ParseBinaryInfo(packet, info);
    if (r == InfoResult::NotJson) {
        LOG_LIMITED_ERROR("Failed to parse {}", PeerLogText(text));
        return -7;
    }
    if (r != InfoResult::Ok)
        return -4;
    // The count and size come from the remote computer: they must agree,
    // and the file must fit where it is written (the runtime folder is
    // usually in memory).
    if (TotalForSize(info.size) == 0 || packet.totalPackets != TotalForSize(info.size)) {
        LOG_LIMITED_ERROR("[{:x}] info refused: size {} does not take {} packets", id_, info.size,
                  packet.totalPackets);
        return -4;
    }
    const uint64_t space = hooks_.freeSpace ? hooks_.freeSpace(folder_) : FreeSpace(folder_);
    {
        // Check and claim happen under one lock, so two items can't both take the same free bytes.
        std::lock_guard<std::mutex> lock(g_claimMutex);
        if (info.size > space) {
            LOG_LIMITED_ERROR("[{:x}] info refused: size {} above the {} bytes free in {}", id_, info.size,
                      space, folder_);
            return -4;
        }
        // With 100 MB free and 70 MB claimed, 30 MB remain and a 40 MB file is refused. The inner
        // minimum keeps the difference at 0 when the claims exceed the free space.
        if (info.size > space - std::min(space, g_claimed)) {
            LOG_LIMITED_ERROR("[{:x}] info refused: size {} and the {} bytes other transfers announced are "
                      "above the {} bytes free in {}",
                      id_, info.size, g_claimed, space, folder_);
            return -4;
        }
        g_claimed += info.size;
        claimed_ = info.size;
    }
    name_ = info.name;
    if (name_.empty())
        name_ = FallbackName(id_);
    diskName_ = DiskName(name_, id_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_ = info.size;
        total_ = packet.totalPackets;
        if (info.hasIdentity)
            std::memcpy(identity_, info.identity, sizeof identity_);
    }
    if (CreateTempFile(info.size) != 0) {
        // Needed when the open failed; after a failed ftruncate the claim is already returned and
        // this does nothing.
        ReleaseSpace();
        return -6;
    }
    // From here on RecvResPkt passes packets to ReceiveData.
    lastIndex_ = 1;
    // No chunks will follow, so the new file is already complete.
    if (total_ == 1) {
        LOG_LIMITED_INFO("strFullPathName:[{}]", PeerLogText(folder_ + diskName_));
        return Complete(packet, fileName);
    }
    // The name is announced, but the file is only there once result 1
    // reports it complete.
    fileName = diskName_;
    SendAck(packet);
    return 0;
}

int ItemTransfer::ReceiveData(DATAPACKET& packet, std::string& fileName) {
    const uint32_t index = packet.packetIndex;
    if (index > total_) {
        LOG_LIMITED_ERROR("[{:x}] packet {} refused: the transfer has {}", id_, index, total_);
        return -1;
    }
    const uint32_t carried = packet.length - kDataPacketHeaderSize;
    // The exact match also bounds the write to the chunk's own bytes. A length below the header
    // size wraps to a huge number and is refused here as well.
    if (carried != ChunkLength(size_, index)) {
        LOG_LIMITED_ERROR("[{:x}] packet {} refused: {} bytes where {} belong", id_, index, carried,
                  ChunkLength(size_, index));
        return -1;
    }
    if (fd_ < 0)
        return -1;
    // If packet 8 comes after 5, then 6 and 7 are noted as missing and lastIndex_ becomes 8. A
    // later 6 fills its gap and is written; a second 8 is neither a gap nor new and counts as a
    // copy.
    const bool fillsGap = missing_.Remove(index);
    if (!fillsGap && index <= lastIndex_) {
        SendAck(packet);  // a copy already written: only its sender may wait for it
        return 0;
    }
    if (!fillsGap && index > lastIndex_ + 1)
        missing_.AddRange(lastIndex_ + 1, index - 1);
    if (index > lastIndex_)
        lastIndex_ = index;
    // Queued before the write, so it confirms arrival, not storage. A chunk whose write fails goes
    // back into the missing list below.
    SendAck(packet);
    const off_t at = static_cast<off_t>(static_cast<uint64_t>(index - 2) * kChunk);
    if (!WriteAt(packet.payload, carried, at)) {
        // Saved before the list and the logger can change errno.
        const int err = errno;
        missing_.AddRange(index, index);  // wanted again: the file is not complete without it
        LOG_LIMITED_ERROR("Writefile[{}] failed, err:{}", PeerLogText(name_), err);
        return -6;
    }
    // Written the first time (copies return above): the file system's free
    // space now counts these bytes itself.
    if (claimed_ > 0) {
        std::lock_guard<std::mutex> lock(g_claimMutex);
        const uint64_t n = std::min<uint64_t>(claimed_, carried);
        claimed_ -= n;
        g_claimed -= std::min(g_claimed, n);
    }
    // Both tests are needed: the last packet may arrive while earlier ones are still missing, and
    // then the one that fills the last gap completes the file.
    if (lastIndex_ == total_ && missing_.Empty())
        return Complete(packet, fileName);
    if (!missing_.Empty())
        LOG_DEBUG("[{}-{}] ItemTransfer::Request lost pkt - ({})", link_, id_, missing_.Count());
    return 0;
}

// Gives the finished temporary file its real name and queues the done notice. If no rename works,
// the temporary file is deleted, a failure notice is queued and the result is -6.
int ItemTransfer::Complete(DATAPACKET& packet, std::string& fileName) {
    CloseTemp();
    ReleaseSpace();
    std::string finalPath = folder_ + diskName_;
    // Never over an existing entry: a name another transfer still holds
    // falls back to the item's own name.
    bool renamed = Rename(tempPath_, finalPath);
    // errno still comes from the rename just above, so nothing may be put in between. The name
    // comparison avoids trying the fallback name a second time.
    if (!renamed && errno == EEXIST && diskName_ != FallbackName(id_)) {
        diskName_ = FallbackName(id_);
        finalPath = folder_ + diskName_;
        renamed = Rename(tempPath_, finalPath);
    }
    LOG_DEBUG("RenameFile [{}] to [{}], rc:{}", tempPath_, PeerLogText(finalPath), renamed ? 1 : 0);
    if (!renamed) {
        DeleteOwnTemp();
        SendDone(packet, DoneFormat(format_), kStatusFail);
        return -6;
    }
    // The temporary name is gone after the rename, so a later DeleteOwnTemp must not delete
    // whatever may have that name by then.
    tempCreated_ = false;
    finalPath_ = finalPath;
    // Late copies of packets are ignored from now on.
    complete_ = true;
    SendDone(packet, DoneFormat(format_));
    fileName = diskName_;
    return 1;
}

// Removes the temporary file, then what belongs to a completed one. finalPath_ is set only by a
// successful Complete. The ".pf" companion goes even when the received file is kept.
void ItemTransfer::DeleteTempFiles(bool keepFiles) {
    DeleteOwnTemp();
    if (finalPath_.empty())
        return;
    if (!keepFiles)
        DeleteFile(finalPath_);
    DeleteFile(finalPath_ + ".pf");
}
