// The parsers of the remote agent's replies. They do no I/O and check every
// length before they read: the payloads come from the remote side.
#include <cstring>

#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/PeerImage.h"
#include "filemanager/FileManager.h"
#include "filemanager/IconCache.h"

namespace {

constexpr size_t kReplyHeaderSize = 68;
// The strings of an entry follow this fixed part, so the loops ask for one more byte per string,
// the least its NUL takes.
constexpr size_t kEntryHeadSize = 28;
constexpr size_t kMaxStringBytes = 1023;
// File-type icons are drawn at list-row size; the largest a system offers
// is 256 × 256.
constexpr int kMaxIconSide = 256;

// memcpy because fields can sit at unaligned payload offsets; the value is taken in the host's
// byte order.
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
    // On failure the cursor stays where it was and out is empty, so a parser can stop without
    // taking a half-read record.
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
    // "C:\Users\me" splits into "C:" and "Users\me"; "/home/me" has no colon and goes whole into
    // folder.
    const size_t colon = path.find(':');
    if (colon == std::string::npos) {
        root.clear();
        folder = path;
        return;
    }
    root = path.substr(0, colon + 1);
    // "C:" alone has nothing at colon + 2, and substr from past the end would throw, so folder is
    // left empty.
    folder = colon + 2 <= path.size() ? path.substr(std::min(colon + 2, path.size())) : std::string();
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
    // Only the copy is cut. The return value counts the full string: for 2000 bytes, out holds
    // 1023 and the result is 2001, which puts the cursor right behind the NUL. An empty string
    // returns 1, which tells it from the 0 of a missing one.
    out.assign(reinterpret_cast<const char*>(bytes), std::min(length, kMaxStringBytes));
    return length + 1;
}

// The count in the payload is only an upper bound: entries are taken while they fit, and a payload
// cut short still gives kFMOk with the entries read so far.
FM_ParamFiles* FileManager::ParseFolderList(int kind, const uint8_t* payload, size_t size) {
    if (!payload || size == 0)
        return nullptr;
    auto* result = new FM_ParamFiles;
    Reader r(payload, size);
    unsigned count = 0;
    std::string path;
    // Kind 1 has its count at +4 and a path at +8 that is kept whole as the root; other kinds have
    // the count at +0 and split the path at +2. The entries start right behind the path, so one
    // that does not fit sets the count to 0.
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
        // The high half comes first: high 1 and low 0 make 4294967296. Entries with attribute bit
        // 0x10 get size 0 whatever those bytes hold.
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

// Entries share the head layout of ParseFolderList but end in two strings, name and folder, hence
// the 2 bytes asked for beyond the head. When the searched name does not fit, the result comes
// back without hits rather than null.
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
    // The text is not used, but its length decides where the first share starts.
    if (!r.Seek(2) || !r.String(unused))
        return result;
    std::list<FM_Share> shares;
    // Drive records have no offset of their own; they begin where the last share ends. After a
    // share that does not fit, the cursor is not at a drive, so the drives are skipped while the
    // shares already read are kept.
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
    // Puts the drives ahead of the shares, the reverse of the payload's order: 2 shares and 3
    // drives give the 3 drives first.
    result->m_lstShares.splice(result->m_lstShares.end(), shares);
    return result;
}

// The payload starts with a count and a table of 12-byte records, each giving an icon id and the
// length and position of its PNG. A reply that announces no icons gives null, not an empty object.
FM_ParamIcon* FileManager::ParseIcons(const uint8_t* payload, size_t size) {
    if (!payload || size < 2)
        return nullptr;
    const unsigned count = U16(payload);
    if (count == 0)
        return nullptr;
    auto* result = new FM_ParamIcon;
    result->m_nResult = kFMOk;
    // What the cache can keep is all one reply decodes: the records may name
    // the same bytes thousands of times, and each decode is a new picture.
    // A refused picture counts too: reading its header is work the peer
    // chose, and 65,535 records naming one oversized picture would otherwise
    // hold up the session's other replies for as long as that takes.
    size_t decoded = 0;
    size_t tried = 0;
    size_t pixels = 0;
    for (unsigned i = 0; i < count; ++i) {
        // Checked before each decode, so the last picture may carry pixels past the limit. Records
        // skipped below do not add to tried.
        if (tried >= IconCache::kMaxIcons || pixels >= IconCache::kMaxBytes) {
            LOG_LIMITED_WARN("icon reply of {} records: the pictures after the first {} left out", count,
                     tried);
            break;
        }
        const uint64_t at = 2 + 12ull * i;
        // Later records lie further on, so the first one outside the payload ends the loop, while
        // a bad position skips only its own record.
        if (at + 12 > size)
            break;
        const uint8_t* rec = payload + at;
        const uint16_t id = U16(rec);
        // 64 bits keep the range check below from wrapping: with position 100 and length
        // 4294967280, a 32-bit sum would come to 16 and could pass.
        const uint64_t length = U32(rec + 4);
        const uint64_t position = U32(rec + 8);
        if (length == 0)
            continue;
        // The position counts from the package file's start; an image must
        // lie wholly inside the payload.
        if (position < kReplyHeaderSize || position - kReplyHeaderSize + length > size)
            continue;
        // Pictures are decoded here, off the GUI thread, with their
        // declared size checked first.
        ++tried;
        peerimage::Decoded icon = peerimage::Decode(payload + (position - kReplyHeaderSize),
                                                    static_cast<size_t>(length), "PNG", kMaxIconSide);
        if (icon.outcome == peerimage::Outcome::kOk) {
            ++decoded;
            // Four bytes a pixel: a 32 × 32 icon adds 4096.
            pixels += static_cast<size_t>(icon.image.width()) * static_cast<size_t>(icon.image.height()) * 4;
            result->m_vecIcons.emplace_back(id, std::move(icon.image));
        } else {
            // One failed decode marks the whole reply and later successes do not reset it; the
            // pictures that did decode stay in the result.
            result->m_nResult = kFMIconDecode;
        }
    }
    return result;
}

FM_ParamPathChg* FileManager::ParsePathChange(const DATAPACKET& packet) {
    std::string path;
    ReadPacketString(packet.payload, sizeof packet.payload, path);
    if (path.empty())
        return nullptr;
    auto* result = new FM_ParamPathChg;
    result->m_csPath = path;
    // A status of 0xffff is -1 as a signed value and means success; with another status the path
    // is still returned, beside an error code.
    result->m_nResult = static_cast<int16_t>(packet.status) == -1 ? kFMOk : kFMTransferStatus;
    return result;
}

// Serves delete and rename. The other operations map their statuses in ProcFileOpResp, where -7 is
// a success for a new folder but would be kFMFailed here.
uint32_t FileManager::FileOpResultCode(int16_t status) {
    switch (status) {
    case -1: return kFMOk;
    case -3: return kFMStatus3;
    case -9: return kFMStatus9;
    default: return kFMFailed;
    }
}

// The operation code sits at the payload's start, where Cmd_DeleteFiles writes 1 and Cmd_NewFolder
// writes 5.
FM_ParamBase* FileManager::ProcFileOpResp(const DATAPACKET& packet) {
    const uint16_t sub = U16(packet.payload);
    const int16_t status = static_cast<int16_t>(packet.status);
    LOG_LIMITED_INFO("FileManager ProcFileOpResp Fmt:{:02x} Result:{:04x} Cmd:({:04x}) Idx:({}) "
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
        // No object is made for -1, so this reply reaches a receiver only when the download's
        // status is something else.
        if (status == -1)
            return nullptr;
        auto* r = new FM_ParamDownload;
        if (status == -2 || status == -4) {
            r->m_nResult = kFMTransferStatus;
        } else {
            LOG_LIMITED_INFO("[FM] download result status {:04x}", packet.status);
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
            LOG_LIMITED_INFO("[FM] upload result status {:04x}", packet.status);
            r->m_nResult = kFMInitial;
        }
        return r;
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
        LOG_LIMITED_INFO("[FM] reply without a list, format:{:02x} type:{}", packet.format, fileType);
        // 0x92 is the list-folder request 0x12 with the reply bit set. Status -2 gives a
        // successful listing with no entries, its path read at +12, where RequestListFolder puts
        // it.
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
    // 20 is 0x14, the command that delete and new folder share; 21 below is 0x15, the path change.
    if (f == 20)
        return ProcFileOpResp(packet);
    if (f == 21)
        return ParsePathChange(packet);
    return nullptr;
}

