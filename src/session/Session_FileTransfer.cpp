// The session's side of file transfer: starting the file-transfer engine and
// the file manager its maker gave it, the agent's file status (command 99), transfer
// direction (33) and cancel (101), file-manager replies from the data
// channel and the engine's events.
#include <QMetaObject>

#include <atomic>

#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "ftc/DataPacket.h"
#include "session/Session.h"

namespace {

// Given when the session's maker gave no file transfer: every request is
// refused and said once in the log, so a session made that way runs without
// file transfer instead of failing on a missing object.
class NoFileTransfer : public ISessionFileTransfer {
public:
    bool StartEngine(IFTCSessionInfoProvider*, const std::string&, const std::string&,
                     const ConnParam&, bool) override {
        Refuse();
        return false;
    }
    // Answering false here and in HasFileManager makes callers such as CloseFileMgr,
    // HandleFileCancelMsg and HandleFileMgrInfo turn back before they use a file manager.
    bool HasEngine() override { return false; }
    void StopEngine() override {}
    bool MakeFileManager(const std::shared_ptr<Session>&, uint8_t, uint64_t) override {
        Refuse();
        return false;
    }
    bool HasFileManager() override { return false; }
    void ResponseProcess(DATAPACKET*, uint32_t*, std::string&) override {}
    void HandleFileCancel(uint16_t) override {}
    void CloseFileManager() override {}

private:
    void Refuse() {
        // exchange returns the old value, so exactly one caller sees false and logs, even when
        // several threads are refused at once.
        if (!said_.exchange(true))
            LOG_ERROR("This session was made without file transfer.");
    }
    std::atomic<bool> said_{false};
};

}  // namespace

// Never returns null: the refusing object is made on first need, under the lock, so all threads
// share one. The returned pointer keeps the object alive after the lock is released. Functions
// that only stop or close something read fileTransfer directly and so create nothing.
std::shared_ptr<ISessionFileTransfer> Session::CurrentFileTransfer() {
    std::lock_guard<std::mutex> lock(fileTransferMutex);
    if (!fileTransfer)
        fileTransfer = std::make_shared<NoFileTransfer>();
    return fileTransfer;
}

void Session::CreateFTCTaskMgr(const std::string& sessionKey, const std::string& fileSessionId,
                               bool blockDataWithRequest) {
    // The engine keeps its own full copy of the connection record.
    const ConnParam copy = connParam;
    // The engine receives the session as a bare pointer, which does not keep it alive. It must
    // therefore be stopped through DestroyFTCTaskMgr before the session goes away.
    CurrentFileTransfer()->StartEngine(this, sessionKey, fileSessionId, copy,
                                       blockDataWithRequest);
    LOG_INFO("FTC start+");
}

void Session::DestroyFTCTaskMgr() {
    std::shared_ptr<ISessionFileTransfer> ft;
    {
        // The pointer is copied under the lock and the engine stopped outside it, so other threads
        // can still reach fileTransfer while the stop runs.
        std::lock_guard<std::mutex> lock(fileTransferMutex);
        ft = fileTransfer;
    }
    if (ft)
        ft->StopEngine();
}

std::shared_ptr<FileManager> Session::GetFileManager() {
    return CurrentFileTransfer()->GetFileManager();
}

std::shared_ptr<FTCTaskManager> Session::GetFTCTaskMgr() {
    return CurrentFileTransfer()->GetEngine();
}

// True also means there was nothing to do: the session is closing, the status is 0, or a manager
// exists already. So true does not prove that there is a file manager; false means that making one
// failed.
bool Session::InitFileMgr() {
    const int status = fileTransferStatus.load();
    if (closingFlag.load() || status == 0) {
        LOG_LIMITED_INFO("[{}({})] Skip to init file manager ({})", computerName, deviceId, status);
        return true;
    }
    // Two callers (the file window on the GUI thread, the status command on
    // the receive thread) never both make one.
    std::lock_guard<std::mutex> lock(fileManagerMutex);
    auto ft = CurrentFileTransfer();
    if (ft->HasFileManager()) {
        LOG_DEBUG("[{}({})] The File manager is already existed.", computerName, deviceId);
        return true;
    }
    std::shared_ptr<Session> self;
    // shared_from_this throws when no shared_ptr owns the session. self then stays null and the
    // case ends as an ordinary failure below.
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
    }
    const bool made = self && ft->MakeFileManager(self, RemoteOsType(), sessionLogId.load());
    if (made) {
        LOG_LIMITED_INFO("[{}({})] Inited file manager", computerName, deviceId);
        return true;
    }
    LOG_LIMITED_ERROR("[{}({})] Failed to init file manager", computerName, deviceId);
    return false;
}

void Session::CloseFileMgr() {
    std::shared_ptr<ISessionFileTransfer> ft;
    {
        std::lock_guard<std::mutex> lock(fileTransferMutex);
        ft = fileTransfer;
    }
    if (!ft || !ft->HasFileManager())
        return;
    ft->CloseFileManager();
    LOG_DEBUG("[{}({})] FM destroyed..", computerName, deviceId);
}

int Session::HandleDataChannelPacket(DATAPACKET& packet, std::string& fileName) {
    // Cleared first, so the caller cannot take a name left from an earlier packet for this one.
    // Without a data channel the result is -1.
    fileName.clear();
    auto channel = CurrentDataChannel();
    return channel ? channel->RecvHandler(packet, fileName) : -1;
}

void Session::RemoveDataChannelItem(uint32_t id) {
    // A cancelled transfer's partial files and log record go with it.
    if (auto channel = CurrentDataChannel())
        channel->RemoveItem(id, 0, 0);
}

void Session::OfferDataChannelFile(const std::string& path, bool offer) {
    if (auto channel = CurrentDataChannel())
        channel->OfferFile(path, offer);
}

std::string Session::DataChannelReceiveFolder() {
    auto channel = CurrentDataChannel();
    return channel ? channel->ReceiveFolder() : std::string();
}

// Applies the client and server feature bits to clipboard, paste and copy direction. Without
// feature bit 41, clipboardSyncStatus and directionCP keep their values and pasteAsKeystrokes
// becomes true.
void Session::InitFileMgrByPolicy() {
    auto data = GetClientData().lock();
    // bit41 can be true only if data exists, which is why the later uses of data behind it need no
    // null test of their own.
    const bool bit41 = data && data->HasFeatureBit(41);
    if (bit41)
        clipboardSyncStatus.store(data->HasServerFeatureBit(deviceId, 1) ? 1 : 0);
    InitFileMgr();
    pasteAsKeystrokes.store(bit41 ? data->HasServerFeatureBit(deviceId, 2) : true);
    if (bit41 && data->HasFeatureBit(47)) {
        uint32_t bits = 0;
        if (data->HasServerFeatureBit(deviceId, 18))
            bits |= 1;
        if (data->HasServerFeatureBit(deviceId, 19))
            bits |= 2;
        // Server bit 18 adds 1 and bit 19 adds 2, so both give 3. The OR only adds directions; one
        // that was set before stays set.
        directionCP.fetch_or(bits);
    }
}

void Session::HandleFMStatus(int status) {
    // Held for the whole change, so two status messages cannot both see the same previous value
    // and both start the engine.
    std::lock_guard<std::mutex> lock(fileTransferStatusMutex);
    const int prev = fileTransferStatus.load();
    LOG_LIMITED_INFO("[{}({})][FM] - Set File Trans : ({})->({})", computerName, deviceId, prev, status);
    // Values above 5 are only recorded; they start and close nothing.
    if (status > 5) {
        fileTransferStatus.store(status);
        return;
    }
    if ((status == 0 || status == 2 || status == 3 || status == 5) && prev == 1)
        LOG_LIMITED_INFO("[FM] Auto closing file manager : FILE STATUS ({})", status);
    // Only the step into status 1 starts anything, so a repeated 1 has no further effect. An
    // engine that is already there is kept.
    if (status == 1 && prev != 1) {
        if (!CurrentFileTransfer()->HasEngine())
            CreateFTCTaskMgr(sessionKey, fileSessionID, IsFeatureSupported(59));
        // The file manager is made for the new status.
        fileTransferStatus.store(status);
        // InitFileMgr reads fileTransferStatus itself and skips at 0, so on a change from 0 to 1
        // it would make nothing if the store came later.
        InitFileMgr();
    }
    fileTransferStatus.store(status);
    if (status == 5) {
        // The posted call carries a copy of the device id and no session pointer, so it does not
        // depend on the session still existing.
        const std::string uuid = deviceId;
        PostToHostMerged(HostCall::kCloseFTC, [uuid](ISessionHost& host) { host.CloseFTC_slot(uuid); });
    }
}

void Session::HandleFileStatusMsg(const CommandMsg* msg) {
    if (!msg)
        return;
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_FILE_STATUS : {} - {}", computerName, deviceId,
             msg->param1, msg->param2);
    // Only messages with param1 equal to 0 carry a status; others end with the log line.
    if (msg->param1 == 0)
        HandleFMStatus(static_cast<int>(msg->param2));
}

void Session::HandleFileCancelMsg(const CommandMsg* msg) {
    if (!msg)
        return;
    std::shared_ptr<ISessionFileTransfer> ft;
    {
        std::lock_guard<std::mutex> lock(fileTransferMutex);
        ft = fileTransfer;
    }
    // Only the low 16 bits of param2 name the transfer, so 65537 is handled as 1.
    if (ft && ft->HasFileManager())
        ft->HandleFileCancel(static_cast<uint16_t>(msg->param2 & 0xFFFF));
    LOG_LIMITED_INFO("[{}({})][FM] Cancel command message", computerName, deviceId);
}

void Session::HandleFileTransferControlMsg(const CommandMsg* msg) {
    if (!msg)
        return;
    // The lock stays held during the callback, so ResetSessionStatusListener waits for a running
    // one to finish. The listener must not set or reset itself from inside the callback, as that
    // would deadlock on this mutex.
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    if (!statusListener)
        return;
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_FILE_TRANSFER_CONTROL : {} - {}", computerName,
             deviceId, msg->param1, msg->param2);
    statusListener->OnSessionFileDirectionalControl(static_cast<int>(msg->param1));
}

// Hands a file-manager reply to the file transfer object, one at a time. False means the packet
// was not taken: it is null, its command is not accepted, or there is no file manager.
bool Session::HandleFileMgrInfo(DATAPACKET* packet, uint32_t* fileType, std::string& file) {
    LOG_DEBUG("HandleFileMgrInfo");
    // Not sendMutex: processing a reply sends requests.
    std::lock_guard<std::mutex> lock(fileMgrReplyMutex);
    if (!packet)
        return false;
    if (file.empty()) {
        // Without a file name only command 22 and values of 0 or below pass. The signed cast
        // matters: a format byte of 200 becomes -56 and passes, while 5 is turned away. With a
        // file name the command is not checked.
        const int8_t command = static_cast<int8_t>(packet->format);
        if (command != 22 && command > 0)
            return false;
    }
    std::shared_ptr<ISessionFileTransfer> ft;
    {
        std::lock_guard<std::mutex> lock2(fileTransferMutex);
        ft = fileTransfer;
    }
    if (!ft || !ft->HasFileManager())
        return false;
    ft->ResponseProcess(packet, fileType, file);
    return true;
}

void Session::OnFTCSessionEvent(const uint32_t& event) {
    switch (event) {
    case 0:
        LOG_INFO("FTC session success");
        break;
    case 1:
    case 2:
    case 3:
        LOG_INFO("FTC session event:{}", event);
        // Events 1 to 3 are logged alike, but only 3 asks the host to stop the transfer.
        if (event == 3) {
            const std::string uuid = deviceId;
            PostToHostMerged(HostCall::kStopFTC,
                             [uuid](ISessionHost& host) { host.StopFTC_slot(uuid); });
        }
        break;
    default:
        break;
    }
}

void Session::SetSessionStatusListener(SessionStatusListener* listener) {
    // The session stores a plain pointer and does not own the listener, which has to stay alive
    // until it is replaced or reset.
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    statusListener = listener;
}

void Session::ResetSessionStatusListener() {
    // Once this returns, no callback is still running and none will start on the old listener, so
    // its owner may then destroy it.
    std::lock_guard<std::mutex> lock(statusListenerMutex);
    statusListener = nullptr;
}

