// Turning the remote computer's replies into reply objects, and the
// manager's side of data-channel transfers. Every read from a payload is
// checked against the bytes left: the payloads come from the remote side.
#include <QMetaObject>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileStream.h"
#include "common/CrossThread.h"
#include "common/Formatting.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "common/SystemQuery.h"
#include "filemanager/FileManager.h"
#include "ftc/DataChannelProcesser.h"
#include "ftc/FileHelpers.h"
#include "session/Session.h"
#include "cloud/RestLogMask.h"

namespace {

// Length of the header in front of the payload in a reply file. The code here reads two of its
// fields: the file type at byte 8 and the payload size at byte 16.
constexpr size_t kReplyHeadSize = 68;

// Copied with memcpy rather than read through a cast, since the bytes need not be aligned for a
// 32-bit load. They are taken in the machine's own byte order, and the caller must have four of
// them at p.
uint32_t ReplyU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A name passes only if joining it to a folder stays inside that folder: "a.txt" does, "../a.txt"
// does not. An embedded zero byte is refused because c_str() would end there and name a different
// file.
bool SafeReceivedName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// The largest payload accepted for each file type, with 0 for a type that ParseReplyFile() does
// not know; ResponseProcess() then leaves the file unread. For the lists, 65,535 entries of 256
// bytes make 16,776,960 bytes, just under the 16,777,216 allowed. A new type needs a case here as
// well as in ParseReplyFile().
size_t FileManager::ReplyPayloadLimit(uint32_t fileType) {
    switch (fileType) {
    case 0: return 1u << 20;   // at most 255 shares and 255 drives
    case 1:
    case 2:
    case 3: return 16u << 20;  // 65,535 entries of 256 bytes
    case 254: return 8u << 20; // the cache keeps 16 MiB of pixels at most
    default: return 0;
    }
}

// Returns the bytes after the header, owned by the caller, or null. The size stays 0 until
// everything has been read, so it is not to be used without a non-null result. An empty payload
// counts as a failure too.
std::unique_ptr<uint8_t[]> FileManager::ReadReplyFile(const std::string& path, uint32_t& size,
                                                      size_t limit) {
    size = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    uint8_t header[kReplyHeadSize];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header))
        return nullptr;
    const uint32_t payloadSize = ReplyU32(header + 16);
    if (payloadSize == 0)
        return nullptr;
    if (payloadSize > limit) {
        LOG_LIMITED_ERROR("reply package of {} bytes not read: above the {} bytes of its kind",
                  payloadSize, limit);
        return nullptr;
    }
    // The header is the remote side's word: nothing is allocated for more
    // than the file actually holds.
    in.seekg(0, std::ios::end);
    const std::streamoff fileSize = in.tellg();
    // A full header was read above, so the file has at least 68 bytes and the unsigned subtraction
    // does not wrap. A file of 150 bytes holds 82 of payload: a header that claims 100 is refused,
    // one that claims 80 is read and the rest ignored.
    if (fileSize < 0 || static_cast<uint64_t>(fileSize) - kReplyHeadSize < payloadSize)
        return nullptr;
    in.seekg(static_cast<std::streamoff>(kReplyHeadSize));
    std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[payloadSize]);
    if (!payload || !in.read(reinterpret_cast<char*>(payload.get()), payloadSize))
        return nullptr;
    size = payloadSize;
    return payload;
}

// An unreadable or short file gives 0, which is also the type of a share list. Such a file still
// yields no reply, because ReadReplyFile() asks for the same full header.
uint32_t FileManager::GetReplyFileType(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t header[kReplyHeadSize];
    if (!in || !in.read(reinterpret_cast<char*>(header), sizeof header))
        return 0;
    return ReplyU32(header + 8);
}

// The images are handed over by move, so the reply's own pictures must not be relied on after this
// call.
void FileManager::CacheIcons(FM_ParamIcon* icons) {
    if (!icons)
        return;
    for (auto& icon : icons->m_vecIcons)
        iconCache_.SetIcon(static_cast<unsigned>(icon.first), std::move(icon.second));
}

// The payload stays with the caller, and the object returned becomes the caller's to pass on or
// delete. Null stands for an unknown type.
FM_ParamBase* FileManager::ParseReplyFile(uint32_t fileType, const uint8_t* payload, size_t size) {
    switch (fileType) {
    case 0: return ParseShares(payload, size);
    case 1:
    case 2: return ParseFolderList(static_cast<int>(fileType), payload, size);
    case 3: return ParseSearchList(payload, size);
    case 254: {
        FM_ParamIcon* icons = ParseIcons(payload, size);
        // Cached before the reply reaches Deliver(), which throws icon sets away when a window is
        // attached.
        CacheIcons(icons);
        return icons;
    }
    default: return nullptr;
    }
}

// Sorts a packet by its format byte: the low seven bits are the kind, the top bit marks a reply,
// so 0x16 is a request of kind 22 and 0x96 a reply of the same kind. Whatever object comes of it
// goes to Deliver(). False is returned for a null packet alone; a packet that leads to nothing
// still returns true.
bool FileManager::ResponseProcess(DATAPACKET* packet, uint32_t* fileType, std::string& filePath) {
    if (!packet)
        return false;
    const uint8_t f = packet->format & 0x7f;
    const bool reply = (packet->format & 0x80) != 0;
    // Read as a signed number, so that 0xFFFF compares equal to -1, the value that ends a transfer
    // below.
    const int16_t status = static_cast<int16_t>(packet->status);
    const uint32_t type = fileType ? *fileType : 0;
    FM_ParamBase* object = nullptr;

    if (f == 0) {
        if (reply) {
            if (status == -1) {
                // The lock ends with this block. ProcFileUpload() and the other slot users take
                // the same mutex themselves, so it must not be held when they are called.
                std::lock_guard<std::mutex> lock(slotMutex_);
                auto* r = new FM_ParamUpload;
                r->m_nResult = kFMOk;
                r->m_csLocalPath = JoinPath(slot_.localFolder, slot_.name, true);
                object = r;
            }
        } else {
            if (status != 0)
                return true;
            object = ProcFileUpload(*packet);
        }
    } else if (f == 1) {
        if (!reply)
            return true;
        if (status == -1) {
            std::lock_guard<std::mutex> lock(slotMutex_);
            if (packet->id == slot_.transferId) {
                auto* r = new FM_ParamUpload;
                r->m_nResult = kFMOk;
                r->m_csLocalPath = JoinPath(slot_.localFolder, slot_.name, true);
                object = r;
            }
        } else if (!filePath.empty()) {
            // A file path means the whole file has arrived. Without one the packet can only move
            // the progress on, and then only below the last index: 9 of 10 is counted, 10 of 10 is
            // not.
            object = ProcFileDownload(filePath);
        } else if (status == 0 && packet->packetIndex < packet->totalPackets) {
            UpdateTransferProgress(*packet);
        }
    } else if (f == 2 || (f >= 17 && f <= 19)) {
        // These kinds may answer with a file or within the packet itself. The file is tried
        // whenever a path is given, and the reply flag matters only without one.
        if (!filePath.empty()) {
            uint32_t size = 0;
            if (const size_t limit = ReplyPayloadLimit(type)) {
                std::unique_ptr<uint8_t[]> payload = ReadReplyFile(filePath, size, limit);
                if (payload)
                    object = ParseReplyFile(type, payload.get(), size);
            }
        } else if (!reply) {
            return true;
        } else {
            object = ParsePacketReply(*packet, type);
        }
    } else if (f == 20 || f == 21) {
        if (!reply)
            return true;
        object = ParsePacketReply(*packet, type);
    } else if (f == 22) {
        if (!reply)
            OnPushInfo(*packet);
    }

    // Told of each reply that gets this far, whether or not an object could be made from it.
    if (reply && queue_)
        queue_->OnReply(packet);
    Deliver(object);
    return true;
}

// Takes over the object. An attached window comes first, then the listener, and with neither the
// object is deleted.
void FileManager::Deliver(FM_ParamBase* object) {
    if (!object)
        return;
    // Held until the end, the listener's call included. A listener must therefore not call
    // SetWindow() or SetEventListener() from OnSvrResponse(), as this mutex cannot be taken twice
    // by one thread.
    std::lock_guard<std::mutex> lock(receiverMutex_);
    if (window_ && windowObject_) {
        std::unique_ptr<FM_ParamBase> reply(object);
        // The window does nothing with search results and icon sets (the
        // icons are already in the cache): such a reply would only hold its
        // memory in the queue, a search's up to 16 MiB each.
        if (reply->m_nType == kFMSearch || reply->m_nType == kFMIcon)
            return;
        bool post = false;
        {
            std::lock_guard<std::mutex> hold(waiting_->mutex);
            // When the queue is full the new reply is dropped and the older ones keep their
            // places; the unique_ptr frees it on return.
            if (waiting_->replies.size() >= kMaxWaitingReplies) {
                LOG_LIMITED_WARN("the file window is {} replies behind: a reply of type {} dropped",
                                 kMaxWaitingReplies, reply->m_nType);
                return;
            }
            waiting_->replies.push_back(std::move(reply));
            // At most one hand-over is outstanding for a queue. If three replies arrive before the
            // window's thread runs, the first posts the call and the other two just join the
            // queue; HandOverNext() then posts for each of them in turn.
            post = !waiting_->handOverPosted;
            waiting_->handOverPosted = true;
        }
        if (post) {
            IFileManagerWindow* window = window_;
            QObject* context = windowObject_.data();
            // The call keeps its own share of the queue, so the queue outlives a SetWindow() that
            // replaces it in the meantime.
            auto waiting = waiting_;
            // Should the window go first, Qt drops the call; the replies go
            // with the manager.
            crossthread::Post(context,
                              [waiting, window, context] { HandOverNext(waiting, window, context); });
        }
        return;
    }
    if (listener_) {
        listener_->OnSvrResponse(object);
        return;
    }
    delete object;
}

// Runs on the window's thread and takes one reply per call. With A and B waiting, the first call
// takes A, leaves the flag set and posts again; the second takes B and clears the flag, so that
// the next Deliver() posts anew.
void FileManager::HandOverNext(const std::shared_ptr<WaitingReplies>& waiting,
                               IFileManagerWindow* window, QObject* context) {
    std::unique_ptr<FM_ParamBase> reply;
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(waiting->mutex);
        if (waiting->replies.empty()) {
            waiting->handOverPosted = false;
            return;
        }
        reply = std::move(waiting->replies.front());
        waiting->replies.pop_front();
        more = !waiting->replies.empty();
        waiting->handOverPosted = more;
    }
    // Posted before the reply is handled: a question the reply asks waits
    // in a loop of its own, in which the next one is taken.
    if (more)
        crossthread::Post(context, [waiting, window, context] { HandOverNext(waiting, window, context); });
    // The window deletes the object it is given.
    window->UpdateRemoteModel(reply.release());
}

void FileManager::SetWindow(IFileManagerWindow* window) {
    std::lock_guard<std::mutex> lock(receiverMutex_);
    // Replies still waiting go to the window they were for (the call that
    // takes them holds their queue); the new window starts a queue of its own.
    waiting_ = std::make_shared<WaitingReplies>();
    window_ = window;
    windowObject_ = window ? window->WindowObject() : nullptr;
}

// Once this returns, no Deliver() is still inside the previous listener, because that call is made
// under the same mutex. Null is allowed and leaves replies without a window to be deleted.
void FileManager::SetEventListener(FileManageEventListener* listener) {
    std::lock_guard<std::mutex> lock(receiverMutex_);
    listener_ = listener;
}

// ---- Transfers ----

bool FileManager::MoveIntoPlace(const std::string& from, const std::string& to) {
    // rename() replaces the target in one step, so the user's file is never
    // missing; across file systems the copy goes to a temporary file beside
    // the target first and is renamed over it.
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    // Only a move across file systems is worth copying for. Any other error would hit the copy as
    // well, and errno is left for the caller's log.
    if (errno != EXDEV)
        return false;
    // The temporary file must share the target's file system, or the last rename would fail like
    // the first. "/a/b" gives the folder "/a", a bare "b" gives ".", and "/b" gives an empty
    // string that the added slash turns into the root.
    const size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash);
    std::string temp = folder + "/.corvantis-move-XXXXXX";
    const int out = mkstemp(temp.data());
    if (out < 0)
        return false;
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        // write() may take less than it was given: if 4,096 of 65,536 bytes go out, the next round
        // starts at byte 4,096. A result of 0 counts as a failure, so the loop cannot spin.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                ok = false;
            else
                done += w;
        }
    }
    if (in >= 0)
        ::close(in);
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file. close() is checked too, since some file systems report a write error only
    // then.
    if (::fsync(out) != 0)
        ok = false;
    if (::close(out) != 0)
        ok = false;
    if (ok && std::rename(temp.c_str(), to.c_str()) != 0)
        ok = false;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Puts the received file in its target folder, provided its path ends with the name in the
// transfer slot; otherwise null is returned and the slot stays as it is. A failed move still gives
// an object, marked kFMFailed, so that the receiver hears of it.
FM_ParamDownload* FileManager::ProcFileDownload(const std::string& filePath) {
    FM_ParamDownload* result = nullptr;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        const std::string& name = slot_.name;
        if (filePath.size() < name.size() ||
            filePath.compare(filePath.size() - name.size(), name.size(), name) != 0)
            return nullptr;
        result = new FM_ParamDownload;
        result->m_nResult = kFMOk;
        result->m_csName = filePath;
        // Both ends are local paths here.
        result->m_csLocalPath = JoinPath(slot_.localFolder, name, true);
        result->m_csTargetPath = JoinPath(slot_.targetFolder, name, true);
        const std::string& target = result->m_csTargetPath;
        bool moved = filePath == target;
        if (!moved) {
            moved = MoveIntoPlace(filePath, target) || MoveIntoPlace(filePath, target);
            if (!moved) {
                LOG_ERROR("[FM] moving the download to {} failed, errno:{}", target, errno);
                result->m_nResult = kFMFailed;
            }
        }
        // Set after the move, because a copy across file systems would give the file new times.
        // OnPushInfo() stores the three values; a zero in one of them means the times are not
        // applied.
        if (moved && slot_.createTime && slot_.modifyTime && slot_.accessTime)
            SaveBufferToFile(target, slot_.createTime, slot_.modifyTime, slot_.accessTime);
    }
    SetTransferSlot("", "", "", 1);
    return result;
}

// Answers the remote side's request for the file in the transfer slot. An object comes back only
// when the start fails; null means the request was ignored or the upload is under way, whose end
// ResponseProcess() reports later.
FM_ParamUpload* FileManager::ProcFileUpload(const DATAPACKET& packet) {
    std::string name;
    ReadPacketString(packet.payload, sizeof packet.payload, name);
    if (name.empty())
        return nullptr;
    std::string path;
    uint8_t counter = 0;
    uint32_t done = 0;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        // The path below is built from this name, so the remote side can fetch just the file that
        // the slot offers.
        if (name != slot_.name) {
            LOG_LIMITED_INFO("[FM][ProcFileUpload] Skip to upload, becuase the file name doesn't match, "
                     "[{}] req file[{}] [{}]..",
                     PeerLogText(slot_.name), PeerLogText(name), packet.id);
            return nullptr;
        }
        LOG_LIMITED_INFO("[FM][ProcFileUpload] Ready to start uploading file, [{}][{}]", PeerLogText(name), packet.id);
        slot_.transferId = packet.id;
        path = JoinPath(slot_.localFolder, name, true);
        const uint64_t size = GetFileSize(path);
        // One packet for each 1460 bytes or part of them, and one more: 3,000 bytes make 4
        // packets, 2,920 make 3, an empty file 1.
        slot_.packetsTotal = static_cast<uint32_t>(size % 1460 ? size / 1460 + 2 : size / 1460 + 1);
        counter = static_cast<uint8_t>(slot_.counter);
        done = slot_.packetsDone;
    }
    DATAPACKET copy{};
    std::memcpy(&copy, &packet, kDataPacketHeaderSize);
    const int r = SendFilePushInfo(path, &copy);
    if (r != 0) {
        auto* result = new FM_ParamUpload;
        result->m_csLocalPath = path;
        result->m_nResult = r == ENOENT ? kFMNoLocalFile : kFMInitial;
        return result;
    }
    // A fresh copy of the request's header, because SendFilePushInfo() has rewritten format,
    // status and length in the first one.
    DATAPACKET request{};
    std::memcpy(&request, &packet, kDataPacketHeaderSize);
    request.length = kDataPacketSize;
    // The session is given the full local path where the remote side had sent a bare name.
    StrLCopy(reinterpret_cast<char*>(request.payload), path.c_str(), 1436);
    HandlerDataCHRcv(request, nullptr, nullptr, nullptr, &counter, &done);
    LOG_INFO("[FM] uploading {}", path);
    return nullptr;
}

// Sends a file's times in a packet of their own, using the header the caller has filled in.
// Returns 0, or a code that ProcFileUpload() turns into a result; an errno from open() passes
// through unchanged so that a missing file can be told from the rest.
int FileManager::SendFilePushInfo(const std::string& path, DATAPACKET* packet) {
    if (path.empty() || !packet)
        return 87;
    // The whole packet structure is sent, not just the length set below, so old payload bytes
    // would travel with it.
    std::memset(packet->payload, 0, sizeof packet->payload);
    FolderTimes times;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        LOG_ERROR("[FM] cannot open {} for its times, errno:{}", path, err);
        return err;
    }
    uint64_t changed = 0, accessed = 0, modified = 0;
    GetFileTimes(path, &changed, &accessed, &modified);
    ::close(fd);
    times.flag = 1;
    times.createHigh = static_cast<uint32_t>(changed >> 32);
    times.createLow = static_cast<uint32_t>(changed);
    times.modifyHigh = static_cast<uint32_t>(modified >> 32);
    times.modifyLow = static_cast<uint32_t>(modified);
    times.accessHigh = static_cast<uint32_t>(accessed >> 32);
    times.accessLow = static_cast<uint32_t>(accessed);
    std::memcpy(packet->payload, &times, sizeof times);
    packet->link = 0;
    // Kind 22 with the reply bit clear, which ResponseProcess() at the receiving end passes to
    // OnPushInfo().
    packet->format = 0x16;
    packet->status = 0;
    packet->totalPackets = 1;
    packet->packetIndex = 1;
    packet->length = static_cast<uint16_t>(kDataPacketHeaderSize + sizeof times);
    // Computed last, when the header and payload have their final values.
    packet->checksum = PacketChecksum(*packet);
    // Reply processing holds no lock of the session's sending: the record
    // takes the send lock like every other write, which also guards the
    // session's frame buffer.
    const auto session = session_.lock();
    const int r =
        session ? session->SendDataChannelData(packet, static_cast<int>(sizeof *packet)) : 0;
    if (r != 0) {
        LOG_ERROR("[FM] sending the file times failed: {}", r);
        return 10057;
    }
    return 0;
}

// Hands the packet to the session and turns its result into this class's codes. A received name
// comes back as a full path for results 0 and 1, and as a bare name for 3 and 4.
int FileManager::HandlerDataCHRcv(DATAPACKET& packet, std::string* name, uint32_t* type,
                                  uint8_t* format, uint8_t*, uint32_t*) {
    const auto session = session_.lock();
    if (!session)
        return 331;
    // The session works on a copy, so neither it nor the format override changes the caller's
    // packet.
    DATAPACKET buffer{};
    std::memcpy(&buffer, &packet, sizeof buffer);
    if (format)
        buffer.format = *format;
    std::string received;
    int r = session->HandleDataChannelPacket(buffer, received);
    if (r < -6 || r > 4)
        r = -1;
    switch (r) {
    case -6: return 336;
    case -5: return 0;
    case -4: return 337;
    case -3: return 338;
    case -2: return 339;
    case -1: return 340;
    case 0:
    case 1:
        if (name && !received.empty()) {
            // The name comes from the remote side: it must stay a plain
            // file name inside the receive folder.
            const std::string folder = session->DataChannelReceiveFolder();
            if (!SafeReceivedName(received) || folder.empty()) {
                LOG_LIMITED_ERROR("[FM] refused the received file name [{}]", PeerLogText(received));
                return 340;
            }
            *name = folder + received;
            if (type)
                *type = GetReplyFileType(*name);
        }
        return r == 1 ? 332 : 0;
    case 3:
    case 4:
        if (name && !received.empty()) {
            if (!SafeReceivedName(received))
                return 340;
            *name = received;
            return r == 3 ? 333 : 334;
        }
        return 0;
    // After the range check above, 2 is the one value that gets here.
    default: return 0;
    }
}

// An id of 0 means no transfer has claimed the slot yet, and the first packet does so. From then
// on packets with another id are skipped: with 7 in the slot, a packet of 9 changes nothing.
void FileManager::UpdateTransferProgress(const DATAPACKET& packet) {
    std::lock_guard<std::mutex> lock(slotMutex_);
    if (slot_.transferId == 0) {
        slot_.transferId = packet.id;
        slot_.packetsDone = packet.packetIndex;
        slot_.packetsTotal = packet.totalPackets;
    } else if (slot_.transferId == packet.id) {
        slot_.packetsDone = packet.packetIndex;
        slot_.packetsTotal = packet.totalPackets;
    } else {
        LOG_TRACE("[{}:{}] [FM] - Skip [{}]({}/{})\n", __FILE__, __LINE__, packet.id,
                  packet.packetIndex, packet.totalPackets);
    }
}

void FileManager::OnPushInfo(const DATAPACKET& packet) {
    if (packet.payload[0] != 1)
        return;
    FolderTimes times;
    std::memcpy(&times, packet.payload, sizeof times);
    std::lock_guard<std::mutex> lock(slotMutex_);
    // The times may come before the first data packet, so they can claim a free slot as well, but
    // they must not overwrite those of another running transfer.
    if (slot_.transferId != 0 && slot_.transferId != packet.id)
        return;
    slot_.transferId = packet.id;
    // Joins the halves as SendFilePushInfo() split them: 0x1 and 0x2 give 0x100000002.
    slot_.createTime = (static_cast<uint64_t>(times.createHigh) << 32) | times.createLow;
    slot_.modifyTime = (static_cast<uint64_t>(times.modifyHigh) << 32) | times.modifyLow;
    slot_.accessTime = (static_cast<uint64_t>(times.accessHigh) << 32) | times.accessLow;
}
