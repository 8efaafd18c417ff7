#include "ftc/FTCTaskDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/FileStream.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/FileHelpers.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "cloud/RestLogMask.h"

namespace {

// The mode a newly created file would get: 0666 less the process umask,
// read without changing it (umask(2) would race with other threads).
mode_t NewFileMode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    }
    return 0644;
}

}  // namespace

FTCTaskDownload::FTCTaskDownload(FTCSessionMgr* sessionMgr)
    : FTCDownloadTaskCore(sessionMgr, Kind{0, "Download", false, false}) {}

FTCTaskDownload::~FTCTaskDownload() {
    // The thread may still be inside a pass that writes or renames the file.
    JoinTaskThread();
    CloseFileHandle();
    if (m_nFinish.load() != 2 && !m_strTmpFileName.empty())
        DeleteFile(Folder() + m_strTmpFileName);
}

std::string FTCTaskDownload::Folder() const {
    std::string folder = m_strCurDestFolder;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

int FTCTaskDownload::CloseFileHandle() {
    std::lock_guard<std::mutex> lock(m_mtxFile);
    return FTCTaskBase::CloseFileHandle();
}

void FTCTaskDownload::AddRequestMembers(QJsonObject& request) {
    request.insert("fullPath", QString::fromStdString(m_strCurSrcFolder + m_strCurFileName));
}

bool FTCTaskDownload::CreateFile() {
    FILE* f = CreateTmpFile(m_strFileID, Folder(), m_nFileSize);
    if (!f) {
        Fail(5);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mtxFile);
        m_pFile = f;
    }
    NotifyStatus(kFTCStatusStarted, 0);
    return true;
}

bool FTCTaskDownload::PrepareFirstBlock() { return CreateFile(); }

bool FTCTaskDownload::DeliverBlock(int blockID, const char* plain, int plainLen, bool) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mtxFile);
        if (m_pFile)
            fd = fileno(m_pFile);
    }
    // StopTask waits for deliveries before it closes the file, so the
    // descriptor stays valid while the block is written.
    const off_t offset = static_cast<off_t>(blockID) * static_cast<off_t>(m_nBlockSize);
    size_t done = 0;
    while (fd >= 0 && done < static_cast<size_t>(plainLen)) {
        const ssize_t n = ::pwrite(fd, plain + done, static_cast<size_t>(plainLen) - done,
                                   offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done != static_cast<size_t>(plainLen)) {
        LOG_ERROR("[{}] Wrong file failed, block:[{}]", PeerLogText(m_strCurFileName), blockID);
        m_nErrorCode = 6;
        return false;
    }
    return true;
}

void FTCTaskDownload::ProcFinish() {
    int open = 0;
    if (!m_nFinish.compare_exchange_strong(open, 1))
        return;
    LOG_INFO("[{}] Ready to close", PeerLogText(m_strCurFileName));
    if (!PoolAvailable()) {
        m_nFinish = 0;
        Fail(1);
        return;
    }
    const std::string tmp = Folder() + m_strTmpFileName;
    const std::string final = Folder() + m_strCurFileName;
    {
        std::lock_guard<std::mutex> lock(m_mtxFile);
        if (m_pFile) {
            std::fflush(m_pFile);
            ::fchmod(fileno(m_pFile), NewFileMode());
        }
    }
    CloseFileHandle();
    // rename(2) replaces whatever has the final name, a symbolic link
    // included, in one step: the old file stays until the new one is whole.
    if (m_strTmpFileName.empty() || !RenameFile(tmp, final)) {
        LOG_ERROR("[{}] rename to [{}] failed: {}", PeerLogText(m_strCurFileName), final, std::strerror(errno));
        m_nFinish = 0;
        Fail(4);
        return;
    }
    m_strTmpFileName.clear();
    SaveBufferToFile(final, m_nCreateTime, m_nModifyTime, m_nAccessTime);
    NotifyStatus(kFTCStatusFinished, 0);
    SendThroughPool("closeFile");
    m_nFinish = 2;
    SetTaskStep(kStepFinished);
}

void FTCTaskDownload::ProcFirstSteps(int step) {
    if (step == 0) {
        // The name becomes a file in the user's folder: one component only.
        if (!ftcreply::IsSinglePathComponent(m_strCurFileName)) {
            NAMED_LOG(spdlog::level::err, "ProcTask", "[{}] file name is not a plain name",
                      PeerLogText(m_strCurFileName));
            Fail(1);
            return;
        }
        ProcSendRequest();
    } else if (step == 2 && CreateFile()) {
        AdvanceStep(2, 3);
    }
}
