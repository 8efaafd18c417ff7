// Turning the remote computer's replies into reply objects, and the
// manager's side of data-channel transfers. Every read from a payload is
// checked against the bytes left: the payloads come from the remote side.
#include <QMetaObject>
#include <QPixmap>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileStream.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "filemanager/FileManager.h"
#include "ftc/DataChannelProcesser.h"
#include "ftc/FileHelpers.h"
#include "session/Session.h"

namespace {

constexpr size_t kReplyHeaderSize = 68;
constexpr size_t kEntryHeadSize = 28;
constexpr size_t kMaxStringBytes = 1023;

uint16_t U16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A cursor over one payload; every read says whether it fitted.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t Left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    size_t Pos() const { return pos_; }
    bool Seek(size_t pos) {
        if (pos > size_)
            return false;
        pos_ = pos;
        return true;
    }
    const uint8_t* Here() const { return data_ + pos_; }
    bool Skip(size_t n) {
        if (Left() < n)
            return false;
        pos_ += n;
        return true;
    }
    bool String(std::string& out) {
        const size_t used = FileManager::ReadPacketString(Here(), Left(), out);
        if (used == 0)
            return false;
        pos_ += used;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Splits a listed path into the drive with its colon and the folder after
// the separator that follows it.
void SplitListedPath(const std::string& path, std::string& root, std::string& folder) {
    const size_t colon = path.find(':');
    if (colon == std::string::npos) {
        root.clear();
        folder = path;
        return;
    }
    root = path.substr(0, colon + 1);
    folder = colon + 2 <= path.size() ? path.substr(std::min(colon + 2, path.size())) : std::string();
}

bool SafeReceivedName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

size_t FileManager::ReadPacketString(const uint8_t* bytes, size_t available, std::string& out) {
    out.clear();
    if (!bytes || available == 0)
        return 0;
    const void* nul = std::memchr(bytes, 0, available);
    if (!nul)
        return 0;  // unterminated: nothing is read past the payload
    const size_t length = static_cast<const uint8_t*>(nul) - bytes;
    out.assign(reinterpret_cast<const char*>(bytes), std::min(length, kMaxStringBytes));
    return length + 1;
}

std::unique_ptr<uint8_t[]> FileManager::ReadReplyFile(const std::string& path, uint32_t& size) {
    size = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    uint8_t header[kReplyHeaderSize];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header))
        return nullptr;
    const uint32_t payloadSize = U32(header + 16);
    if (payloadSize == 0)
        return nullptr;
    // The header is the remote side's word: nothing is allocated for more
    // than the file actually holds.
    in.seekg(0, std::ios::end);
    const std::streamoff fileSize = in.tellg();
    if (fileSize < 0 || static_cast<uint64_t>(fileSize) - kReplyHeaderSize < payloadSize)
        return nullptr;
    in.seekg(static_cast<std::streamoff>(kReplyHeaderSize));
    std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[payloadSize]);
    if (!payload || !in.read(reinterpret_cast<char*>(payload.get()), payloadSize))
        return nullptr;
    size = payloadSize;
    return payload;
}

uint32_t FileManager::GetReplyFileType(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t header[kReplyHeaderSize];
    if (!in || !in.read(reinterpret_cast<char*>(header), sizeof header))
        return 0;
    return U32(header + 8);
}

FM_ParamFiles* FileManager::ParseFolderList(int kind, const uint8_t* payload, size_t size) {
    if (!payload || size == 0)
        return nullptr;
    auto* result = new FM_ParamFiles;
    Reader r(payload, size);
    unsigned count = 0;
    std::string path;
    if (kind == 1) {
        if (size >= 6)
            count = U16(payload + 4);
        if (r.Seek(8) && r.String(path))
            result->m_csRoot = path;
        else
            count = 0;
    } else {
        if (size >= 2)
            count = U16(payload);
        if (r.Seek(2) && r.String(path))
            SplitListedPath(path, result->m_csRoot, result->m_csFolder);
        else
            count = 0;
    }
    for (unsigned i = 0; i < count && r.Left() >= kEntryHeadSize + 1; ++i) {
        const uint8_t* e = r.Here();
        FM_File file;
        file.m_nIndex = U16(e);
        file.m_nAttributes = U32(e + 4);
        file.m_nSize = (file.m_nAttributes & 0x10)
                           ? 0
                           : (static_cast<uint64_t>(U32(e + 8)) << 32) | U32(e + 12);
        file.m_nTime = (static_cast<uint64_t>(U32(e + 16)) << 32) | U32(e + 20);
        file.m_nIconId = U16(e + 24);
        r.Skip(kEntryHeadSize);
        if (!r.String(file.m_csFileName))
            break;  // the name runs past the payload: the entry is not taken
        result->m_lstFiles.push_back(std::move(file));
    }
    result->m_nResult = kFMOk;
    return result;
}

FM_ParamSearch* FileManager::ParseSearchList(const uint8_t* payload, size_t size) {
    if (!payload || size == 0)
        return nullptr;
    auto* result = new FM_ParamSearch;
    Reader r(payload, size);
    const unsigned count = size >= 2 ? U16(payload) : 0;
    if (!r.Seek(2) || !r.String(result->m_csSearchName))
        return result;
    for (unsigned i = 0; i < count && r.Left() >= kEntryHeadSize + 2; ++i) {
        const uint8_t* e = r.Here();
        FM_FileSearch hit;
        hit.m_nIndex = U16(e);
        hit.m_nAttributes = U32(e + 4);
        hit.m_nSize = (static_cast<uint64_t>(U32(e + 8)) << 32) | U32(e + 12);
        hit.m_nTime = (static_cast<uint64_t>(U32(e + 16)) << 32) | U32(e + 20);
        hit.m_nIconId = U16(e + 24);
        r.Skip(kEntryHeadSize);
        if (!r.String(hit.m_csFileName) || !r.String(hit.m_csFolderName))
            break;
        result->m_lstHits.push_back(std::move(hit));
    }
    return result;
}

FM_ParamShares* FileManager::ParseShares(const uint8_t* payload, size_t size) {
    if (!payload || size == 0)
        return nullptr;
    auto* result = new FM_ParamShares;
    result->m_nResult = kFMOk;
    Reader r(payload, size);
    if (size < 2)
        return result;
    const unsigned shareCount = payload[0];
    const unsigned driveCount = payload[1];
    std::string unused;
    if (!r.Seek(2) || !r.String(unused))
        return result;
    std::list<FM_Share> shares;
    bool cut = false;
    for (unsigned i = 0; i < shareCount; ++i) {
        if (r.Left() < 8 + 2) {
            cut = true;
            break;
        }
        const uint8_t* s = r.Here();
        FM_Share share;
        share.m_nDriveLetter = U32(s);
        share.m_nIconId = U16(s + 4);
        r.Skip(8);
        if (!r.String(share.m_csFileName) || !r.String(share.m_csSharePath)) {
            cut = true;
            break;
        }
        shares.push_back(std::move(share));
    }
    for (unsigned i = 0; !cut && i < driveCount; ++i) {
        if (r.Left() < 4 + 1)
            break;
        const uint8_t* d = r.Here();
        FM_Share drive;
        drive.m_nDriveLetter = d[0];
        drive.m_nDriveType = d[1];
        drive.m_nIconId = U16(d + 2);
        r.Skip(4);
        if (!r.String(drive.m_csFileName))
            break;
        result->m_lstShares.push_back(std::move(drive));
    }
    result->m_lstShares.splice(result->m_lstShares.end(), shares);
    return result;
}

FM_ParamIcon* FileManager::ParseIcons(const uint8_t* payload, size_t size) {
    if (!payload || size < 2)
        return nullptr;
    const unsigned count = U16(payload);
    if (count == 0)
        return nullptr;
    auto* result = new FM_ParamIcon;
    result->m_nResult = kFMOk;
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t at = 2 + 12ull * i;
        if (at + 12 > size)
            break;
        const uint8_t* rec = payload + at;
        const uint16_t id = U16(rec);
        const uint64_t length = U32(rec + 4);
        const uint64_t position = U32(rec + 8);
        if (length == 0)
            continue;
        // The position counts from the package file's start; an image must
        // lie wholly inside the payload.
        if (position < kReplyHeaderSize || position - kReplyHeaderSize + length > size)
            continue;
        QPixmap pixmap;
        if (pixmap.loadFromData(payload + (position - kReplyHeaderSize),
                                static_cast<uint>(length), "PNG"))
            result->m_vecIcons.emplace_back(id, pixmap);
        else
            result->m_nResult = kFMIconDecode;
    }
    return result;
}

void FileManager::CacheIcons(const FM_ParamIcon* icons) {
    if (!icons)
        return;
    for (const auto& icon : icons->m_vecIcons)
        iconCache_.SetIcon(static_cast<unsigned>(icon.first), icon.second);
}

FM_ParamPathChg* FileManager::ParsePathChange(const DATAPACKET& packet) {
    std::string path;
    ReadPacketString(packet.payload, sizeof packet.payload, path);
    if (path.empty())
        return nullptr;
    auto* result = new FM_ParamPathChg;
    result->m_csPath = path;
    result->m_nResult = static_cast<int16_t>(packet.status) == -1 ? kFMOk : kFMTransferStatus;
    return result;
}

uint32_t FileManager::FileOpResultCode(int16_t status) {
    switch (status) {
    case -1: return kFMOk;
    case -3: return kFMStatus3;
    case -9: return kFMStatus9;
    default: return kFMFailed;
    }
}

FM_ParamBase* FileManager::ProcFileOpResp(const DATAPACKET& packet) {
    const uint16_t sub = U16(packet.payload);
    const int16_t status = static_cast<int16_t>(packet.status);
    LOG_INFO("FileManager ProcFileOpResp Fmt:{:02x} Result:{:04x} Cmd:({:04x}) Idx:({}) "
             "FileCnt:({}), Forced:({})",
             packet.format, packet.status, sub, U16(packet.payload + 2), U16(packet.payload + 4),
             U16(packet.payload + 6));
    switch (sub) {
    case 1: {
        auto* r = new FM_ParamDeleteFile;
        r->m_nResult = FileOpResultCode(status);
        return r;
    }
    case 2: {
        auto* r = new FM_ParamRenameFile;
        r->m_nResult = FileOpResultCode(status);
        return r;
    }
    case 5: {
        auto* r = new FM_ParamNewFolder;
        r->m_nResult = (status == -1 || status == -7) ? kFMOk : kFMFailed;
        return r;
    }
    case 6: {
        if (status == -1)
            return nullptr;
        auto* r = new FM_ParamDownload;
        if (status == -2 || status == -4) {
            r->m_nResult = kFMTransferStatus;
        } else {
            LOG_INFO("[FM] download result status {:04x}", packet.status);
            r->m_nResult = kFMInitial;
        }
        return r;
    }
    case 7: {
        if (status == -1)
            return nullptr;
        auto* r = new FM_ParamUpload;
        if (status == -7) {
            r->m_nResult = kFMUploadStatus7;
        } else if (status == -2 || status == -4) {
            r->m_nResult = kFMTransferStatus;
        } else {
            LOG_INFO("[FM] upload result status {:04x}", packet.status);
            r->m_nResult = kFMInitial;
        }
        return r;
    }
    default: return nullptr;
    }
}

FM_ParamBase* FileManager::ParseReplyFile(uint32_t fileType, const uint8_t* payload, size_t size) {
    switch (fileType) {
    case 0: return ParseShares(payload, size);
    case 1:
    case 2: return ParseFolderList(static_cast<int>(fileType), payload, size);
    case 3: return ParseSearchList(payload, size);
    case 254: {
        FM_ParamIcon* icons = ParseIcons(payload, size);
        CacheIcons(icons);
        return icons;
    }
    default: return nullptr;
    }
}

FM_ParamBase* FileManager::ParsePacketReply(const DATAPACKET& packet, uint32_t fileType) {
    const uint8_t f = packet.format & 0x7f;
    const bool reply = (packet.format & 0x80) != 0;
    const int16_t status = static_cast<int16_t>(packet.status);
    if (!reply)
        return nullptr;
    if (f == 2 || (f >= 17 && f <= 19)) {
        LOG_INFO("[FM] reply without a list, format:{:02x} type:{}", packet.format, fileType);
        if (packet.format == 0x92 && status == -2) {
            auto* r = new FM_ParamFiles;
            r->m_nResult = kFMOk;
            std::string path;
            ReadPacketString(packet.payload + 12, sizeof packet.payload - 12, path);
            SplitListedPath(path, r->m_csRoot, r->m_csFolder);
            return r;
        }
        if (packet.format == 0x92 && status == -5) {
            auto* r = new FM_ParamFiles;
            r->m_nResult = kFMListFailed;
            return r;
        }
        return nullptr;
    }
    if (f == 20)
        return ProcFileOpResp(packet);
    if (f == 21)
        return ParsePathChange(packet);
    return nullptr;
}

bool FileManager::ResponseProcess(DATAPACKET* packet, uint32_t* fileType, std::string& filePath) {
    if (!packet)
        return false;
    const uint8_t f = packet->format & 0x7f;
    const bool reply = (packet->format & 0x80) != 0;
    const int16_t status = static_cast<int16_t>(packet->status);
    const uint32_t type = fileType ? *fileType : 0;
    FM_ParamBase* object = nullptr;

    if (f == 0) {
        if (reply) {
            if (status == -1) {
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
            object = ProcFileDownload(filePath);
        } else if (status == 0 && packet->packetIndex < packet->totalPackets) {
            UpdateTransferProgress(*packet);
        }
    } else if (f == 2 || (f >= 17 && f <= 19)) {
        if (!filePath.empty()) {
            uint32_t size = 0;
            if (type == 0 || type == 1 || type == 2 || type == 3 || type == 254) {
                std::unique_ptr<uint8_t[]> payload = ReadReplyFile(filePath, size);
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

    if (reply && queue_)
        queue_->OnReply(packet);
    Deliver(object);
    return true;
}

void FileManager::Deliver(FM_ParamBase* object) {
    if (!object)
        return;
    std::lock_guard<std::mutex> lock(receiverMutex_);
    if (window_) {
        // The window deletes the object; should it go before the queued
        // call runs, Qt drops the call and the object with it is lost
        // rather than used after free.
        if (QMetaObject::invokeMethod(window_.data(), "UpdateRemoteModel", Qt::QueuedConnection,
                                      Q_ARG(FM_ParamBase*, object)))
            return;
        delete object;
        return;
    }
    if (listener_) {
        listener_->OnSvrResponse(object);
        return;
    }
    delete object;
}

void FileManager::SetWindow(QObject* window) {
    std::lock_guard<std::mutex> lock(receiverMutex_);
    window_ = window;
}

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
    if (errno != EXDEV)
        return false;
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
        if (moved && slot_.createTime && slot_.modifyTime && slot_.accessTime)
            SaveBufferToFile(target, slot_.createTime, slot_.modifyTime, slot_.accessTime);
    }
    SetTransferSlot("", "", "", 1);
    return result;
}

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
        if (name != slot_.name) {
            LOG_INFO("[FM][ProcFileUpload] Skip to upload, becuase the file name doesn't match, "
                     "[{}] req file[{}] [{}]..",
                     slot_.name, name, packet.id);
            return nullptr;
        }
        LOG_INFO("[FM][ProcFileUpload] Ready to start uploading file, [{}][{}]", name, packet.id);
        slot_.transferId = packet.id;
        path = JoinPath(slot_.localFolder, name, true);
        const uint64_t size = GetFileSize(path);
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
    DATAPACKET request{};
    std::memcpy(&request, &packet, kDataPacketHeaderSize);
    request.length = kDataPacketSize;
    StrLCopy(reinterpret_cast<char*>(request.payload), path.c_str(), 1436);
    HandlerDataCHRcv(request, nullptr, nullptr, nullptr, &counter, &done);
    LOG_INFO("[FM] uploading {}", path);
    return nullptr;
}

int FileManager::SendFilePushInfo(const std::string& path, DATAPACKET* packet) {
    if (path.empty() || !packet)
        return 87;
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
    packet->format = 0x16;
    packet->status = 0;
    packet->totalPackets = 1;
    packet->packetIndex = 1;
    packet->length = static_cast<uint16_t>(kDataPacketHeaderSize + sizeof times);
    packet->checksum = PacketChecksum(*packet);
    // Called from reply processing, which already holds the session's send
    // lock: the record goes out without taking it again.
    const int r = lockedSender_ ? lockedSender_(*packet) : 0;
    if (r != 0) {
        LOG_ERROR("[FM] sending the file times failed: {}", r);
        return 10057;
    }
    return 0;
}

int FileManager::HandlerDataCHRcv(DATAPACKET& packet, std::string* name, uint32_t* type,
                                  uint8_t* format, uint8_t*, uint32_t*) {
    if (!dataChannelHandler_)
        return 331;
    DATAPACKET buffer{};
    std::memcpy(&buffer, &packet, sizeof buffer);
    if (format)
        buffer.format = *format;
    std::string received;
    int r = dataChannelHandler_(buffer, received);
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
            // file name inside the runtime folder.
            if (!SafeReceivedName(received)) {
                LOG_ERROR("[FM] refused the received file name [{}]", received);
                return 340;
            }
            *name = GetRuntimeDir() + "/" + received;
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
    default: return 0;
    }
}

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
    if (slot_.transferId != 0 && slot_.transferId != packet.id)
        return;
    slot_.transferId = packet.id;
    slot_.createTime = (static_cast<uint64_t>(times.createHigh) << 32) | times.createLow;
    slot_.modifyTime = (static_cast<uint64_t>(times.modifyHigh) << 32) | times.modifyLow;
    slot_.accessTime = (static_cast<uint64_t>(times.accessHigh) << 32) | times.accessLow;
}
