// Packages over the data channel: routing of completed package files to
// their readers (clipboard, streamer settings, terminal sessions, print,
// cursor, monitor layout), the packages this side writes (chat, the local
// clipboard), the clipboard-sync commands and the policy checks that decide
// where clipboard text may pass.
#include <QImage>
#include <QPoint>
#include <new>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/CrossThread.h"
#include "common/FileStream.h"
#include "common/PeerImage.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "common/SystemQuery.h"
#include "core/ClientData.h"
#include "session/Clipboard.h"
#include "core/GlobalObjects.h"
#include "core/TeamList.h"
#include "ftc/DataChannelProcesser.h"
#include "ftc/DataPacket.h"
#include "session/MultiMonitorInfo.h"
#include "common/PackageFiles.h"
#include "session/PrintJobs.h"
#include "session/Session.h"
#include "cloud/RestLogMask.h"

using namespace sessionpkg;

namespace {

// The session's DataChannelProcesser as the session uses it.
class ProcessorDataChannel : public ISessionDataChannel {
public:
    // Only the raw pointer is kept, so the adapter neither owns the processor nor extends its
    // life.
    explicit ProcessorDataChannel(DataChannelProcesser* processor) : processor_(processor) {}
    int RecvHandler(DATAPACKET& packet, std::string& fileName) override {
        // The name is emptied first, because DataPacketHandler takes a non-empty name together
        // with result 1 as a completed package, and a leftover name must not look like one.
        fileName.clear();
        return processor_->RecvHandler(packet, fileName);
    }
    uint32_t GetFileType(const std::string& path) override {
        return DataChannelProcesser::GetFileType(path);
    }
    std::string ReceiveFolder() override { return processor_->GetRecvFolder(); }
    void PushFile(uint32_t id, const std::string& path, int format) override {
        // The id is narrowed to 16 bits and the format to 8 bits here, so callers must stay within
        // those ranges. The calls in this file pass 0 and 3.
        processor_->PushFile(static_cast<uint16_t>(id), path, static_cast<uint8_t>(format), 0,
                             true, nullptr, 0);
    }
    void RemoveItem(const uint32_t& id, int keepFiles, int keepLog) override {
        processor_->RemoveItem(id, keepFiles != 0, keepLog != 0);
    }
    void OfferFile(const std::string& path, bool offer) override {
        if (offer)
            processor_->OfferFile(path);
        else
            processor_->WithdrawFile(path);
    }

private:
    DataChannelProcesser* processor_;  // the session's; outlives this adapter's use
};

// Upper bound of the buffer that copies a print document. One of 150000 bytes goes out in pieces
// of 65536, 65536 and 18928 bytes.
constexpr uint64_t kPrintCopyPiece = 64 * 1024;
// Each print job uses this same file name. Jobs are kept apart by the folder made for each of
// them.
constexpr const char* kPrintFileName = "corvantis-teamline-file-print.pdf";

}  // namespace

// Picks the channel packages go through: a port set in dataChannelPort wins, otherwise an adapter
// around dataChannel is built on first use and kept. The result is null while neither exists, so
// callers test it before use.
std::shared_ptr<ISessionDataChannel> Session::CurrentDataChannel() {
    if (auto port = std::atomic_load(&dataChannelPort))
        return port;
    // Held over both the test and the creation, so two threads arriving together get the same
    // adapter.
    std::lock_guard<std::mutex> lock(dataChannelAdapterMutex);
    if (!dataChannel)
        return nullptr;
    if (!dataChannelAdapter)
        dataChannelAdapter = std::make_shared<ProcessorDataChannel>(dataChannel.get());
    return dataChannelAdapter;
}

// ---- Routing ----

bool Session::DataPacketHandler(const uint8_t* record) {
    // RecvHandler takes a packet it may change, hence the cast. The record must hold a whole
    // DATAPACKET, as no length comes with it.
    auto* packet = reinterpret_cast<DATAPACKET*>(const_cast<uint8_t*>(record));
    if (packet->link != 0) {
        LOG_LIMITED_INFO("plugin mgr");
        return false;
    }
    const uint8_t format = packet->format;
    // Formats 17 to 23 are turned away before the channel sees them, so they never become part of
    // a received file.
    if (format >= 17 && format <= 23)
        return false;
    auto channel = CurrentDataChannel();
    if (!channel)
        return false;
    std::string fileName;
    const int received = channel->RecvHandler(*packet, fileName);
    // A stop may have come in while the packet was being received. No reader is started after it.
    if (stopFlag.load())
        return false;
    // Read as signed 16 bits, so that a status of 0xFFFF compares equal to the -1 tested below.
    const int16_t status = static_cast<int16_t>(packet->status);

    // Only a completed package is read: the info packet of a longer one
    // already names its file, but the file is not there until the last
    // packet (result 1) has arrived.
    if (received != 1 || fileName.empty()) {
        // These file manager packets matter without a finished file: they are passed on with type
        // 0 and an empty path. The handler's answer is not used, and the packet still counts as
        // unhandled.
        if ((format == 128 && status == -1) || (format >= 146 && format <= 149)) {
            uint32_t type = 0;
            std::string none;
            HandleFileMgrInfo(packet, &type, none);
        }
        return false;
    }
    // The name comes from the peer: it must stay inside the receive folder.
    if (!IsPlainFileName(fileName)) {
        LOG_LIMITED_ERROR("[{}({})] refused package name [{}]", computerName, deviceId,
                  PeerLogText(fileName));
        // A refused package is taken out of the channel too, otherwise its item would stay behind
        // with nobody to read it.
        channel->RemoveItem(packet->id, 0, 0);
        return false;
    }
    // The name is appended as it is, so ReceiveFolder() has to end with a path separator.
    std::string path = channel->ReceiveFolder() + fileName;
    uint32_t type = channel->GetFileType(path);
    bool result = false;
    // Completed packages nobody reads are removed like the others.
    // No reader may end this thread: a package too large to hold is dropped.
    try {
        // Format 2 is sorted by the file's type, while format 129 goes to the file manager
        // whatever its type. Other formats and types leave the result false and fall through to
        // the removal.
        if (format == 2) {
            switch (type) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 254: result = HandleFileMgrInfo(packet, &type, path); break;
            case 246: result = HandleStreamerSettings(path); break;
            case 248: result = HandleMultiMonitorInfo(path); break;
            case 249: result = HandleTerminalSessionInfo(path); break;
            case 251: result = HandlePrintInfo(path); break;
            case 253:
                // Direction 2 stands for text coming in. OnLocalClipboardChanged asks with 1 for
                // text going out.
                if (IsClipboardAllowed(2)) {
                    result = HandleClipboardInfo(path);
                } else {
                    LOG_DEBUG("Drop cp data due to permission control");
                    result = false;
                }
                break;
            case 255: result = HandleCursorInfo(path); break;
            default: break;
            }
        } else if (format == 129) {
            result = HandleFileMgrInfo(packet, &type, path);
        }
    } catch (const std::bad_alloc&) {
        LOG_LIMITED_ERROR("[{}({})] package of type {} dropped: not enough memory to read it",
                  computerName, deviceId, type);
        result = false;
    }
    // The readers open the file by its path and take what they need before they return, so the
    // item can be removed only now. It goes after a failed read as well.
    channel->RemoveItem(packet->id, 0, 0);
    return result;
}

// ---- Readers ----

bool Session::HandleClipboardInfo(const std::string& path) {
    LOG_DEBUG("HandleClipboardInfo");
    FileReader in(path, std::ios::binary);
    // The package header is read only to step over it. The length of the text comes from the item
    // header that follows.
    uint8_t header[kPackageHeaderSize];
    if (!in.Read(header, sizeof header)) {
        LOG_LIMITED_ERROR("read file transfer header error, err:[{}]", errno);
        return false;
    }
    uint8_t item[kClipboardItemHeaderSize];
    if (!in.Read(item, sizeof item)) {
        LOG_LIMITED_ERROR("read cursor header error, err:[{}]", errno);
        return false;
    }
    uint64_t n = 0;
    // The plan sees the real file size next to the item header, and the buffer is allocated only
    // after it has agreed. A refused plan sets no errno, so the log line below names EINVAL
    // itself.
    if (!PlanClipboardText(item, in.Size(), n)) {
        LOG_LIMITED_ERROR("read cursor header error, err:[{}]", EINVAL);
        return false;
    }
    std::vector<uint8_t> data(static_cast<size_t>(n));
    // An item of length 0 skips the read and still goes on, so an empty text reaches the
    // clipboard.
    if (n > 0 && !in.Read(data.data(), n)) {
        LOG_LIMITED_ERROR("read cursor header error, err:[{}]", errno);
        return false;
    }
    // A text longer than a package keeps is cut as this side cuts its own.
    std::string text = TextUpToNul(data.data(), data.size());
    // SendChatMessage limits its text with this same function.
    text.resize(PackageTextLength(text.data(), text.size()));
    // The clipboard is held weakly and may be gone by now. The package then still counts as
    // handled. The device id passed along is the one SubscribeClipboard registers with.
    if (auto board = clipboard.lock())
        board->SetText(text, deviceId);
    return true;
}

// Reads the JSON body into memory, parses it into a copy of the current settings and swaps that in
// only on success. Features 22 and 23 and the render window are updated afterwards, outside the
// display mutex.
bool Session::HandleStreamerSettings(const std::string& path) {
    LOG_DEBUG("HandleStreamerSettings");
    FileReader in(path, std::ios::binary);
    uint8_t header[kPackageHeaderSize];
    if (!in.Read(header, sizeof header)) {
        LOG_LIMITED_ERROR("read file transfer header error, err:[{}]", errno);
        return false;
    }
    uint64_t size = 0;
    if (!PlanJsonBody(header, in.Size(), kMaxSettingsTotal, size)) {
        LOG_LIMITED_ERROR("streamerData read error, err:[{}]", EINVAL);
        return false;
    }
    std::string json(static_cast<size_t>(size), '\0');
    if (size > 0 && !in.Read(&json[0], size)) {
        LOG_LIMITED_ERROR("streamerData read error, err:[{}]", errno);
        return false;
    }
    int canBlank = 0;
    bool hasCanBlank = false;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        // Starting from the current settings means that whatever the parser does not touch keeps
        // its value, and a failed parse leaves streamerSettings as it was.
        StreamerSettings next = streamerSettings;
        if (!ParseStreamerSettings(json.data(), json.size(), next, canBlank, hasCanBlank,
                                   error)) {
            LOG_LIMITED_ERROR("{}", error);
            return false;
        }
        streamerSettings = next;
    }
    // Without this test a package that does not mention the value would switch feature 23 off,
    // since canBlank starts at 0.
    if (hasCanBlank)
        SetFeature(23, canBlank != 0);
    SetFeature(22, true);
    if (stopFlag.load())
        return false;
    const std::weak_ptr<Session> self = weak_from_this();
    // displayMutex has been released by now. GetStreamerSettings takes it too, so a host reading
    // the settings back from this call would otherwise block on its own thread.
    CallHost([&](ISessionHost& host) { host.RenderWindow_UpdateStreamerSettings(self); });
    return true;
}

// Needs team feature 6, and rebuilds the session list in place under the display mutex. The return
// value says whether the package listed sessions, yet the window is also told when it listed none.
bool Session::HandleTerminalSessionInfo(const std::string& path) {
    LOG_DEBUG("HandleTerminalSessionInfo");
    auto data = GetClientData().lock();
    if (!data || !data->GetTeamFeatureBool(kTeamKindMain, 6)) {
        LOG_LIMITED_ERROR("[{}({})] Not support TS feature.", computerName, deviceId);
        return false;
    }
    bool consoleFlag = false;
    bool result = false;
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        // Cleared before the file is even opened, so a short or refused package leaves an empty
        // list and not the previous one.
        terminalSessions.clear();
        FileReader in(path, std::ios::binary);
        uint8_t header[kPackageHeaderSize];
        if (!in.Read(header, sizeof header)) {
            LOG_LIMITED_ERROR("read file transfer header error, err:[{}]", errno);
            return false;
        }
        uint64_t size = 0;
        if (!PlanJsonBody(header, in.Size(), kMaxSettingsTotal, size)) {
            LOG_LIMITED_ERROR("TSData read error, err:[{}]", EINVAL);
            return false;
        }
        std::string json(static_cast<size_t>(size), '\0');
        if (size > 0 && !in.Read(&json[0], size)) {
            LOG_LIMITED_ERROR("TSData read error, err:[{}]", errno);
            return false;
        }
        std::string error;
        // Text that is not JSON ends the handler with no word to the window. A valid package
        // without sessions goes on with result false, so feature 42 and the window still follow
        // it.
        switch (ParseTerminalSessions(json.data(), json.size(), terminalSessions, consoleFlag,
                                      error)) {
        case TerminalParse::kNotJson: LOG_LIMITED_ERROR("{}", error); return false;
        case TerminalParse::kNoSessions: result = false; break;
        case TerminalParse::kOk: result = true; break;
        }
        for (const auto& entry : terminalSessions)
            LOG_LIMITED_INFO(" TerminalSession - ID:{} - {}, Active:{} , Main:{}", entry.second.id,
                     PeerLogText(entry.second.name), PeerLogText(entry.second.sessionName), entry.second.status);
    }
    if (stopFlag.load())
        return false;
    SetFeature(42, consoleFlag);
    // Told after the display mutex is released: the window reads the list
    // back through it.
    const std::weak_ptr<Session> self = weak_from_this();
    CallHost([&](ISessionHost& host) { host.RenderWindow_UpdateTerminalSessionUI(self); });
    return result;
}

// Copies the document out of the received package into a file of its own and hands that path to
// the host. A place is reserved in the job ledger before the copy; the failure returns after that
// point give it back with Cancel, and success turns it into a registered job.
bool Session::HandlePrintInfo(const std::string& path) {
    LOG_DEBUG("HandlePrintInfo");
    if (path.empty())
        return false;
    FileReader in(path, std::ios::binary);
    uint8_t header[kPackageHeaderSize];
    if (!in.Read(header, sizeof header)) {
        LOG_LIMITED_ERROR("read remote print ft header error, err:[{}]", errno);
        return false;
    }
    uint8_t printHeader[kPrintHeaderSize];
    if (!in.Read(printHeader, sizeof printHeader)) {
        LOG_LIMITED_ERROR("read remote print header error, err:[{}]", errno);
        return false;
    }
    uint32_t printType = 0;
    uint64_t length = 0;
    // Yields the print type, which is only logged, and the document length that drives the copy
    // below.
    if (!PlanPrintDocument(printHeader, in.Size(), printType, length)) {
        LOG_LIMITED_ERROR("Read data from print file failed");
        return false;
    }
    LOG_DEBUG("Print type: {}", printType);
    // Tested before Reserve, so an oversized document never takes up one of the few places.
    if (length > printjobs::kMaxDocumentBytes) {
        LOG_LIMITED_ERROR("print job refused: its document of {} bytes is above the {} byte limit",
                  length, printjobs::kMaxDocumentBytes);
        return false;
    }
    // The agent gets no answer to a print package: a job beyond the few
    // whose viewers are still open is refused here, before it is copied.
    printjobs::Ledger& jobs = printjobs::Jobs();
    if (!jobs.Reserve()) {
        LOG_LIMITED_WARN("print job refused: {} print jobs are still open, close a viewer to print more",
                 printjobs::kMaxWaitingJobs);
        return false;
    }

    // Each document gets a file of its own: the viewer may still be reading
    // the previous one.
    const std::string folder =
        packagefiles::MakeFreshFolder(PackageFolder(printFolder, "print"), "print");
    // Two levels of folder are made: one per session, kept in printFolder, and a fresh one inside
    // it for this job.
    if (folder.empty()) {
        LOG_LIMITED_ERROR("Write data from print file failed");
        jobs.Cancel();
        return false;
    }
    const std::string out = folder + "/" + kPrintFileName;
    // O_EXCL makes the open fail if the name already exists, O_NOFOLLOW refuses a symbolic link in
    // its place, and mode 0600 keeps the document readable by this user alone.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_LIMITED_ERROR("Write data from print file failed");
        packagefiles::RemoveTree(folder);
        jobs.Cancel();
        return false;
    }
    // The buffer is never larger than the document: 10000 bytes need a 10000 byte buffer. A length
    // of 0 skips the loop and leaves an empty file.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(length, kPrintCopyPiece)));
    uint64_t left = length;
    bool ok = true;
    while (left > 0 && ok) {
        const uint64_t n = std::min<uint64_t>(left, kPrintCopyPiece);
        if (!in.Read(piece.data(), n)) {
            LOG_LIMITED_ERROR("Read data from print file failed");
            ok = false;
            break;
        }
        const uint8_t* p = piece.data();
        uint64_t w = n;
        while (w > 0) {
            // write may accept fewer bytes than asked, so the pointer and the rest move on by what
            // was really written until the piece is out.
            const ssize_t r = ::write(fd, p, static_cast<size_t>(w));
            // An interrupted call has written nothing and is simply repeated.
            if (r < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure as well, since a write that never advances would keep this
            // loop running forever.
            if (r <= 0) {
                LOG_LIMITED_ERROR("Write data from print file failed");
                // The break leaves only the inner loop. This flag is what stops the outer one.
                ok = false;
                break;
            }
            p += r;
            w -= static_cast<uint64_t>(r);
        }
        left -= n;
    }
    ::close(fd);
    if (!ok) {
        // The half-written copy goes together with the folder made for it, while the session's
        // print folder stays for later jobs.
        packagefiles::RemoveFileAndFolder(out);
        jobs.Cancel();
        return false;
    }
    // From here the job's place and files are the viewer's to give back.
    jobs.Register(out);
    // The path is captured by value, so the posted call does not depend on this function's locals.
    PostToHost([out](ISessionHost& host) { host.OpenPrintDialog_slot(out); });
    return true;
}

// Checks the package, leaves its picture in waitingCursor and starts a pool task if none is
// running. Only one picture waits at a time, so a burst of cursors costs few decodes and the
// newest one wins.
bool Session::HandleCursorInfo(const std::string& path) {
    LOG_DEBUG("HandleCursorInfo");
    FileReader in(path, std::ios::binary);
    uint8_t header[kPackageHeaderSize];
    if (!in.Read(header, sizeof header)) {
        LOG_LIMITED_ERROR("read file transfer header error, err:[{}]", errno);
        return false;
    }
    uint8_t hotSpot[8];
    if (!in.Read(hotSpot, sizeof hotSpot)) {
        LOG_LIMITED_ERROR("read cursor header error, err:[{}]", errno);
        return false;
    }
    uint64_t imageLength = 0;
    // Both refusals come before the image buffer is allocated, so a false length in the header
    // costs no memory.
    switch (PlanCursorImage(header, in.Size(), imageLength)) {
    case CursorPlan::kOk: break;
    case CursorPlan::kTooSmall:
        LOG_LIMITED_ERROR("cursor package of {} bytes holds no image", PackageSize(header));
        return false;
    case CursorPlan::kBeyondFile:
        LOG_LIMITED_ERROR("curSorData read error, err:[{}]", EINVAL);
        return false;
    }
    std::vector<uint8_t> image(static_cast<size_t>(imageLength));
    if (imageLength > 0 && !in.Read(image.data(), imageLength)) {
        LOG_LIMITED_ERROR("curSorData read error, err:[{}]", errno);
        return false;
    }
    // The declared size is checked here, before anything is decoded; the
    // picture is decoded as an image on the pool, and the cursor's pixmap
    // made from it on the GUI thread.
    QSize declared;
    if (peerimage::CheckSize(image.data(), image.size(), "PNG", kMaxCursorSide, &declared) !=
        peerimage::Outcome::kOk) {
        LOG_LIMITED_INFO("cursorImage loadFromData fail: {}x{}", declared.width(), declared.height());
        return false;
    }
    if (stopFlag.load())
        return false;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(waitingCursor->mutex);
        // A picture still waiting here is overwritten. If three arrive during one decode, only the
        // third is decoded next.
        waitingCursor->png = std::move(image);
        // Two little-endian signed 32-bit values, x first. The bytes 05 00 00 00 FF FF FF FF give
        // the point (5, -1).
        waitingCursor->hotSpot = QPoint(static_cast<int32_t>(GetLE32(hotSpot)),
                                        static_cast<int32_t>(GetLE32(hotSpot + 4)));
        // The flag is tested and set under the lock that the decoding task clears it under, so
        // there are never two tasks at once and no picture is left without one.
        start = !waitingCursor->decoding;
        waitingCursor->decoding = true;
    }
    if (start) {
        // The task holds the session weakly and the waiting slot strongly: it does not keep an
        // ending session alive, and the slot stays valid until the task is done.
        crossthread::StartOnPool([self = weak_from_this(), waiting = waitingCursor] {
            DecodeWaitingCursors(self, waiting);
        });
    }
    return true;
}

// Runs on the pool and keeps taking pictures from the slot until it finds it empty. It is static
// and reaches the session through the weak pointer only, as the session may end during a decode.
void Session::DecodeWaitingCursors(const std::weak_ptr<Session>& self,
                                   const std::shared_ptr<WaitingCursor>& waiting) {
    for (;;) {
        std::vector<uint8_t> png;
        QPoint spot;
        {
            std::lock_guard<std::mutex> lock(waiting->mutex);
            // An empty slot and the cleared flag must be one step under the lock. If a picture
            // could slip in between, HandleCursorInfo would still see a running task, start none,
            // and the picture would wait unseen.
            if (waiting->png.empty()) {
                waiting->decoding = false;
                return;
            }
            // The swap takes the picture and empties the slot in one go, which is what ends the
            // loop later.
            png.swap(waiting->png);
            spot = waiting->hotSpot;
        }
        // Decoded without the lock, so the data thread can put down a newer picture meanwhile.
        const peerimage::Decoded decoded =
            peerimage::Decode(png.data(), png.size(), "PNG", kMaxCursorSide);
        if (decoded.outcome != peerimage::Outcome::kOk) {
            LOG_LIMITED_INFO("cursorImage loadFromData fail: {}x{}", decoded.declared.width(),
                             decoded.declared.height());
            // One bad picture does not end the task. The loop has to come round to the empty slot
            // to clear the decoding flag.
            continue;
        }
        // Locked only after the decode, so the task holds the session just for the call to the
        // host.
        const std::shared_ptr<Session> session = self.lock();
        if (!session || session->stopFlag.load())
            continue;  // what waits is dropped the same way
        session->CallHost([&](ISessionHost& host) {
            host.RenderWindow_ShowCustomCursor(self, decoded.image, spot);
        });
    }
}

// Parses the layout into monitorInfo under the display mutex, then tells the window after
// releasing it. The first layout may also report which display is active.
bool Session::HandleMultiMonitorInfo(const std::string& path) {
    LOG_DEBUG("HandleMultiMonitorInfo");
    FileReader in(path, std::ios::binary);
    uint8_t header[kPackageHeaderSize];
    if (!in.Read(header, sizeof header)) {
        LOG_LIMITED_ERROR("read file transfer header error, err:[{}]", errno);
        return false;
    }
    std::shared_ptr<MultiMonitorInfo> layout;
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        uint64_t total = 0;
        if (!PlanJsonBody(header, in.Size(), kMaxMonitorTotal, total)) {
            LOG_LIMITED_ERROR("monitorData read error, err:[{}]", EINVAL);
            return false;
        }
        std::string text(static_cast<size_t>(total), '\0');
        if (total > 0 && !in.Read(&text[0], total)) {
            LOG_LIMITED_ERROR("monitorData read error, err:[{}]", errno);
            return false;
        }
        // The object is made once and later layouts are parsed into it, so a pointer handed out by
        // GetMonitorInfo shows the newer layout too.
        if (!monitorInfo)
            monitorInfo = std::make_shared<MultiMonitorInfo>();
        monitorInfo->ParseData(text.c_str());
        layout = monitorInfo;
    }
    // The layout has been stored by now, so the package counts as handled even though the window
    // is no longer told.
    if (stopFlag.load())
        return true;
    const std::weak_ptr<Session> self = weak_from_this();
    // Done once per session, and only if feature 25 is supported. The flag is set after the
    // report, so a first layout without the feature leaves it open for a later one.
    if (IsFeatureSupported(25) && !firstMonitorReported) {
        uint32_t id = layout->MainDisplayId();
        // The two "all" values name no single display, so the active display's id is reported in
        // their place.
        if (id == kMonitorAll || id == kMonitorAllWindows)
            id = layout->ActiveDisplayId();
        CallHost([&](ISessionHost& host) {
            host.RenderWindow_UpdateActiveDispID(self, static_cast<int>(id));
        });
        firstMonitorReported = true;
    }
    VerifyTMMMode();
    CallHost([&](ISessionHost& host) { host.RenderWindow_UpdateMultiMonitorUI(self); });
    return true;
}

// ---- Package folders ----

std::string Session::PackageFolder(std::string& folder, const char* prefix) {
    // The folder argument is one of the session's own members, created on first use and reused
    // afterwards. The lock spans the test and the creation, so two callers cannot each make one.
    // If the creation fails the member stays empty and the next call tries again.
    std::lock_guard<std::mutex> lock(packageFolderMutex);
    if (folder.empty())
        folder = packagefiles::MakeFreshFolder(packagefiles::Root(),
                                               std::string(prefix) + "-" + deviceId);
    return folder;
}

// ---- Packages sent ----

void Session::SendChatMessage(const std::string& text) {
    // The length may be shorter than the text. The header and the written data both use it, so
    // they always agree.
    const size_t len = PackageTextLength(text.data(), text.size());
    uint8_t header[kPackageHeaderSize];
    BuildChatHeader(static_cast<uint32_t>(len), header);
    const std::string folder =
        packagefiles::MakeFreshFolder(PackageFolder(chatFolder, "chat"), "chat");
    // The file name is the same for each message, so a folder of its own keeps a new message from
    // meeting an earlier file.
    if (folder.empty()) {
        LOG_ERROR("write clipboard package header fail");
        return;
    }
    const std::string path = folder + "/Chat.dat";
    int failedPart = 0;
    if (!packagefiles::WriteNewFile(path, header, sizeof header, text.data(), len, failedPart)) {
        // Part 2 is the text. Any other value is reported as the header.
        if (failedPart == 2)
            LOG_ERROR("write clipboard data fail");
        else
            LOG_ERROR("write clipboard package header fail");
        packagefiles::RemoveFileAndFolder(path);
        return;
    }
    // The file stays on disk after the push, and also when there is no channel.
    // UnsubscribeClipboard removes the whole chat folder.
    if (auto channel = CurrentDataChannel())
        channel->PushFile(0, path, 3);
}

void Session::OnLocalClipboardChanged(const std::string& path) {
    // Direction 1 is text leaving this side. The check is made for each change, so a new policy
    // takes effect with the next copy.
    if (!IsClipboardDirectionAllowed(1)) {
        LOG_DEBUG("Not support due to cp aggregate disabled");
        return;
    }
    if (auto channel = CurrentDataChannel())
        channel->PushFile(0, path, 3);
}

// The session must already be owned by a shared_ptr, otherwise weak_from_this() is empty and the
// callback would skip each change.
void Session::SubscribeClipboard() {
    clipboard = GetClipboard();
    auto board = clipboard.lock();
    if (!board)
        return;
    // The callback holds only a weak reference: a session that is ending
    // is skipped.
    const std::weak_ptr<Session> self = weak_from_this();
    // The token is kept because Unsubscribe needs it together with the device id.
    clipboardToken = board->Subscribe(deviceId, [self](const std::string& path) {
        if (auto s = self.lock())
            s->OnLocalClipboardChanged(path);
    });
}

// Undoes SubscribeClipboard and also deletes the chat folder, so it belongs at the end of the
// session's sending.
void Session::UnsubscribeClipboard() {
    if (auto board = clipboard.lock()) {
        // A token of 0 means there is no subscription to end. It is reset below, so a second call
        // does not unsubscribe twice.
        if (clipboardToken != 0)
            board->Unsubscribe(deviceId, clipboardToken);
    }
    clipboardToken = 0;
    clipboard.reset();
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(packageFolderMutex);
        // Only the name is taken under the lock, and the slower removal runs outside it. A chat
        // message sent later would find the member empty and make a new folder.
        folder.swap(chatFolder);
    }
    packagefiles::RemoveTree(folder);
}

// ---- Clipboard-sync commands ----

void Session::HandleClipboardSyncControlMsg(const CommandMsg* msg) {
    if (!msg)
        return;
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_CLIPBOARD_SYNC_CONTROL : {} - {}", computerName,
             deviceId, msg->param1, msg->param2);
    const uint32_t old = directionCP.load();
    if (msg->param1 != old) {
        LOG_LIMITED_INFO("[{}({})] directionCP change from [{}] to [{}]", computerName, deviceId, old,
                 msg->param1);
        // The value is the direction mask that IsClipboardDirectionAllowed reads, so it takes
        // effect with the next clipboard package either way.
        directionCP.store(msg->param1);
    }
}

void Session::HandleClipboardSyncStatusMsg(const CommandMsg* msg) {
    if (!msg)
        return;
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_CLIPBOARD_SYNC_STATUS : {} - {}", computerName,
             deviceId, msg->param1, msg->param2);
    const int32_t old = clipboardSyncStatus.load();
    // Zero blocks the clipboard in both directions once the policy applies. Any other value leaves
    // the decision to the direction mask.
    const int32_t next = static_cast<int32_t>(msg->param1);
    if (next != old) {
        LOG_LIMITED_INFO("[{}({})] cb status change from [{}] to [{}]", computerName, deviceId, old,
                 next);
        clipboardSyncStatus.store(next);
    }
}

// ---- Policy checks ----

bool Session::IsClipboardDirectionAllowed(int direction) {
    auto data = GetClientData().lock();
    // The sync policy counts only if feature bits 41 and 47 are both present. Without either, or
    // without client data, the clipboard passes and the two commands above have no effect.
    if (!data || !data->HasFeatureBit(41) || !data->HasFeatureBit(47))
        return true;
    if (clipboardSyncStatus.load() == 0)
        return false;
    const uint32_t mask = directionCP.load();
    const uint32_t want = static_cast<uint32_t>(direction);
    // A mask of 0 sets no limit. With mask 1, direction 1 passes, but direction 2 gives 1 & 2 = 0
    // and is refused; mask 3 lets both through.
    return mask == 0 || (mask & want) == want;
}

bool Session::IsClipboardAllowed(int direction) { return IsClipboardDirectionAllowed(direction); }

// Missing client data counts as not allowed.
bool Session::IsUltraHighFrameRateAllowed() {
    auto data = GetClientData().lock();
    return data && data->GetFpsFeature(kTeamKindForSupport, connectionInfo.server.kind) > 2;
}

// Rates up to 30 pass without a policy check. A setting of 60 stays 60 if high rates are allowed
// and becomes 30 otherwise.
int Session::GetAllowedFrameRate() {
    const int fps = static_cast<int>(serverInfo.view.fps);
    if (fps <= 30)
        return fps;
    return IsUltraHighFrameRateAllowed() ? fps : 30;
}

// The profile is a bit field: bit 0 answers for the first option, bit 1 for the second. A profile
// of 2 allows the second and refuses the first. Servers with os 0 or 1 get neither.
bool Session::IsVideoQualityOptionAllowed(bool second) {
    const uint16_t os = static_cast<uint16_t>(connectionInfo.server.os);
    if (os == 0 || os == 1)
        return false;
    auto data = GetClientData().lock();
    if (!data)
        return false;
    const int profile = data->GetVideoProfileFeature(kTeamKindForSupport, connectionInfo.server.kind);
    return (profile >> (second ? 1 : 0)) & 1;
}

// Uses the same bit 1 as the second quality option, but asks for feature 60 in place of the os
// test.
bool Session::IsYUV444Allowed() {
    auto data = GetClientData().lock();
    if (!data)
        return false;
    const int profile = data->GetVideoProfileFeature(kTeamKindForSupport, connectionInfo.server.kind);
    return ((profile >> 1) & 1) && IsFeatureSupported(60);
}

// One of the three feature bits is enough, but a server of kind 3 is refused whatever the bits
// say.
bool Session::IsDeviceRedirectionAllowed() {
    auto data = GetClientData().lock();
    if (!data)
        return false;
    const bool capable =
        data->HasFeatureBit(23) || data->HasFeatureBit(24) || data->HasFeatureBit(25);
    return capable && connectionInfo.server.kind != 3;
}

// ---- Getters of the display data ----

int Session::GetActiveDisplayID() {
    std::lock_guard<std::mutex> lock(displayMutex);
    // Answers 0 until a first layout has been parsed.
    return monitorInfo ? static_cast<int>(monitorInfo->ActiveDisplayId()) : 0;
}

int Session::GetMainDisplayID() {
    std::lock_guard<std::mutex> lock(displayMutex);
    return monitorInfo ? static_cast<int>(monitorInfo->MainDisplayId()) : 0;
}

uint32_t Session::GetMonitorList(std::vector<ST_MONITOR_INFO>& out) {
    std::lock_guard<std::mutex> lock(displayMutex);
    if (!monitorInfo) {
        // The caller's list is emptied too, so entries from an earlier call are not mistaken for
        // current ones.
        out.clear();
        return 0;
    }
    return monitorInfo->GetMonitorList(out);
}

// Hands out the shared object itself and not a copy. The lock covers only the copying of the
// pointer, not what the caller reads through it.
std::shared_ptr<MultiMonitorInfo> Session::GetMonitorInfo() {
    std::lock_guard<std::mutex> lock(displayMutex);
    return monitorInfo;
}

// Replaces the caller's list with copies of the records, so it can be used after the lock is
// released.
int Session::GetTerminalSessionList(std::vector<TerminalSessionRecord>& out) {
    std::lock_guard<std::mutex> lock(displayMutex);
    out.clear();
    for (const auto& entry : terminalSessions)
        out.push_back(entry.second);
    return static_cast<int>(out.size());
}

// Returned by value under the lock, so the caller never sees settings half replaced by
// HandleStreamerSettings.
StreamerSettings Session::GetStreamerSettings() {
    std::lock_guard<std::mutex> lock(displayMutex);
    return streamerSettings;
}
