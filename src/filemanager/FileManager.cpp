/*
 * Turns file-manager actions into request packets for the remote computer and keeps the state of
 * one data-channel transfer. Each request starts as a zeroed packet from NewRequest, gets its
 * payload and length, and goes through Push to the packet queue, whose sender reaches the session
 * by a weak pointer. The transfer slot and the path offered to the remote side change together
 * under slotMutex_, so replacing or aborting a transfer also withdraws the old file.
 */
#include "filemanager/FileManager.h"

#include <algorithm>
#include <cstring>

#include "Common/FileMode.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "session/Session.h"
#include "cloud/RestLogMask.h"

FileManager::FileManager(std::shared_ptr<Session> session, uint16_t remotePlatform, bool flag)
    : FileManager(std::weak_ptr<IFileManagerSession>(session), remotePlatform) {
    flag_ = flag;
}

FileManager::FileManager(std::weak_ptr<IFileManagerSession> session, uint16_t remotePlatform)
    : queue_(std::make_unique<FMPacketQueue>([session](const DATAPACKET& packet) {
          // The lambda holds a weak pointer, so the queue does not keep the session alive. It
          // copies that pointer before session_ takes it by move, because queue_ is declared ahead
          // of session_ and is initialized first; with the members swapped, the sender would
          // capture an empty pointer.
          const auto s = session.lock();
          if (!s)
              return 0;  // the session is gone: dropped silently
          return s->SendDataChannelData(&packet, static_cast<int>(sizeof packet));
      })),
      session_(std::move(session)) {
    // Qt needs the pointer type registered to carry it as an argument of a queued call.
    qRegisterMetaType<FM_ParamBase*>("FM_ParamBase*");
    SetRemoteOsType(remotePlatform);
    PrepareWorkFolder();
    SetTransferSlot("", "", "", 1);
}

void FileManager::ResetState() {
    parentIconIndex_ = -1;
    if (queue_)
        queue_->Clear();
}

void FileManager::SetTransferSlot(const std::string& name, const std::string& localFolder,
                                  const std::string& targetFolder, uint8_t flag) {
    // The mutex is not recursive, so a caller must not hold slotMutex_ here; AbortTransfer closes
    // its locked block first.
    std::lock_guard<std::mutex> lock(slotMutex_);
    slot_ = FMTransferSlot();
    slot_.name = name;
    slot_.localFolder = localFolder;
    slot_.targetFolder = targetFolder;
    slot_.flag = flag;
    // The remote computer may read only the one file the slot names, and
    // only while the slot names it.
    const auto session = session_.lock();
    // Withdrawing comes before offering, so setting the same file again leaves it offered.
    if (session && !offeredPath_.empty())
        session->OfferDataChannelFile(offeredPath_, false);
    offeredPath_.clear();
    if (session && !name.empty()) {
        offeredPath_ = JoinPath(localFolder, name, true);
        session->OfferDataChannelFile(offeredPath_, true);
    }
}

void FileManager::RemoveCurrentItemLocked() {
    // The data channel keys its items by the whole id the transfer's packets
    // carry; a cut id would match no item and leave the transfer running.
    if (const auto session = session_.lock())
        session->RemoveDataChannelItem(slot_.transferId);
}

void FileManager::AbortTransfer(bool keepDataChannel) {
    uint32_t param1 = 0;
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (!keepDataChannel) {
            LOG_INFO("[FM] Send cancel file trans packet (LM)");
            RemoveCurrentItemLocked();
            param1 = 1;
        }
        // Copied while the slot is locked, because SetTransferSlot below zeroes the id that the
        // command message has to name.
        id = slot_.transferId;
    }
    LOG_INFO("[FM] Send cancel file trans packet (CMDMSG)");
    if (const auto session = session_.lock())
        session->SendCommandMsg(101, param1, id);
    SetTransferSlot("", "", "", 1);
}

// Unlike AbortTransfer, this sends no command message and leaves the slot and its offered file as
// they are.
void FileManager::HandleFileCancel() {
    std::lock_guard<std::mutex> lock(slotMutex_);
    RemoveCurrentItemLocked();
}

FileManager::~FileManager() {
    if (queue_)
        queue_->Clear();
}

bool FileManager::Destroy() { return true; }

void FileManager::SetRemoteOsType(uint16_t code) {
    remotePlatform_ = code;
    switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 13:
        remoteSeparator_ = '/';
        break;
    default:
        remoteSeparator_ = '\\';
        break;
    }
}

// An empty name returns the folder unchanged, which lets RequestListFolder ask for the folder
// itself. With a backslash as remote separator, "C:" and "Temp" give "C:\Temp".
std::string FileManager::JoinPath(const std::string& folder, const std::string& name, bool local) const {
    if (name.empty())
        return folder;
    return folder + (local ? localSeparator_ : remoteSeparator_) + name;
}

bool FileManager::PrepareWorkFolder() {
    const std::string runtime = GetRuntimeDir();
    if (runtime.empty())
        return false;
    const std::string workFolder = runtime + "/Corvantis/CorvantisRemote/";
    // Left at the end of the process only when another one still uses it.
    RemoveAtEnd(runtime + "/Corvantis", false);
    RemoveAtEnd(workFolder, false);
    return qxcommon::EnsurePrivateDir(workFolder.substr(0, workFolder.size() - 1));
}

DATAPACKET FileManager::NewRequest(uint8_t command) {
    DATAPACKET p;
    // The whole packet is sent whatever its length field says, so zeroing it keeps leftover stack
    // bytes out of the unused payload.
    std::memset(&p, 0, sizeof p);
    p.format = command;
    p.totalPackets = 1;
    p.packetIndex = 1;
    return p;
}

bool FileManager::Push(const DATAPACKET& packet) { return queue_ && queue_->Push(&packet); }

bool FileManager::RequestShares() {
    if (!queue_)
        return false;
    return Push(NewRequest(0x11));
}

bool FileManager::RequestListFolder(const std::string& folder, const std::string& name) {
    if (!queue_ || folder.empty())
        return false;
    const std::string path = JoinPath(folder, name, false);
    DATAPACKET p = NewRequest(0x12);
    const uint32_t kind = 2;
    std::memcpy(p.payload, &kind, sizeof kind);
    // At most 1422 characters and the NUL at +12.
    StrLCopy(reinterpret_cast<char*>(p.payload + 12), path.c_str(), 1423);
    // The length leaves out the NUL: a path of 7 characters gives 19, and one of 2000 is cut to
    // 1422 and gives 1434.
    p.length = static_cast<uint16_t>(12 + std::min<size_t>(path.size(), 1422));
    return Push(p);
}

int FileManager::Cmd_DeleteFiles(const std::string& path, const std::vector<uint32_t>& indices) {
    if (!queue_ || path.empty() || indices.empty())
        return 0;
    // A request carries at most 702 indices; a longer selection goes out as
    // several requests, back to back, each counting only what it carries, so
    // the remote computer never reads an index that was not sent.
    for (size_t start = 0; start < indices.size(); start += kMaxDeleteIndices) {
        // For 1500 indices the batches are 702, 702 and 96, with lengths 1420, 1420 and 208.
        const size_t n = std::min(kMaxDeleteIndices, indices.size() - start);
        DATAPACKET p = NewRequest(0x14);
        const uint16_t sub = 1;
        const uint16_t count = static_cast<uint16_t>(n);
        std::memcpy(p.payload, &sub, 2);
        std::memcpy(p.payload + 4, &count, 2);
        for (size_t i = 0; i < n; ++i) {
            const uint16_t index = static_cast<uint16_t>(indices[start + i]);
            std::memcpy(p.payload + 16 + 2 * i, &index, 2);
        }
        p.length = static_cast<uint16_t>(16 + 2 * n);
        LOG_INFO("[FM] Send delete request packet (DATAPKG) - count:{} ", n);
        Push(p);
    }
    return 0;
}

bool FileManager::Cmd_NewFolder(const std::string& path, const std::string& name,
                                const FolderTimes* times) {
    if (!queue_ || path.empty() || name.empty())
        return false;
    // With times, the name must leave room for the 28 bytes behind it: the longest accepted, 1374,
    // gives 17 + 1374 + 28 = 1419. Without times, a long name is cut to 1418 instead of refused.
    if (times && name.size() >= 1375) {
        LOG_INFO("[FM] Skip packing push info of new folder request packet (DATAPKG) name:[{}]", PeerLogText(name));
        return false;
    }
    DATAPACKET p = NewRequest(0x14);
    const uint16_t sub = 5;
    std::memcpy(p.payload, &sub, 2);
    const size_t n = std::min<size_t>(name.size(), 1418);
    StrLCopy(reinterpret_cast<char*>(p.payload + 16), name.c_str(), 1419);
    size_t length = 17 + n;
    if (times) {
        FolderTimes copy = *times;
        copy.flag = 1;
        // The times follow the name's NUL directly, without alignment, hence the memcpy. For the
        // name "docs" they start at payload offset 21 and the length becomes 49.
        std::memcpy(p.payload + 17 + n, &copy, sizeof copy);
        length += sizeof copy;
    }
    p.length = static_cast<uint16_t>(length);
    LOG_INFO("[FM] Send new folder request packet (DATAPKG) - path:{} name:{}", PeerLogText(path), PeerLogText(name));
    return Push(p);
}

// Returns 0 whether or not the request was accepted, so the result does not tell a caller that it
// went out.
int FileManager::RequestChangePath(const std::string& path) {
    if (!queue_ || path.empty())
        return 0;
    DATAPACKET p = NewRequest(0x15);
    StrLCopy(reinterpret_cast<char*>(p.payload), path.c_str(), 1436);
    p.length = static_cast<uint16_t>(std::min<size_t>(path.size(), 1435));
    LOG_INFO("[FM] Send change path request packet (DATAPKG) - path:{}", PeerLogText(path));
    Push(p);
    return 0;
}
