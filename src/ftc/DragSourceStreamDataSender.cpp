/*
 * Offers one block at a time to a reader through files, with the index file acting as the turn
 * marker. The constructor settles the folder and the three paths. SendData then refuses to work
 * while the index file exists, writes the data file first and creates the index last, so the
 * marker never precedes its data. A failed transfer is signalled apart from this by ProcessError,
 * and the destructor removes whatever files are left.
 */
#include "ftc/DragSourceStreamDataSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Common/FileMode.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "constants/StreamFileNames.h"

namespace {

// Writes everything or reports how much went out.
size_t WriteAll(int fd, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        // A short write is resumed where it stopped: if 1000 of 4096 bytes go out, the next call
        // asks for the other 3096. Any result of 0 or below except an interrupted call ends the
        // loop, so callers must compare the returned count with n.
        const ssize_t r = ::write(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// A missing file is no error here: the reader may already have deleted the index, and the stop
// file exists only after ProcessError.
void Remove(const std::string& path) {
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        LOG_ERROR("can not delete [{}]: {}", path, std::strerror(errno));
}

}  // namespace

std::string DragSourceStreamDataSender::StreamFolder() {
    return GetRuntimeDir() + "/Corvantis/Corvantis Remote Client for ZNB/FTC/";
}

DragSourceStreamDataSender::DragSourceStreamDataSender(const std::string& fileID)
    : m_strFileID(fileID) {
    InitFolder();
}

void DragSourceStreamDataSender::InitFolder() {
    m_strFolder = StreamFolder();
    const std::string folder = m_strFolder.substr(0, m_strFolder.size() - 1);
    // Left at the end of the process only when another one still uses them.
    const std::string runtime = GetRuntimeDir();
    RemoveAtEnd(runtime + "/Corvantis", false);
    RemoveAtEnd(runtime + "/Corvantis/Corvantis Remote Client for ZNB", false);
    RemoveAtEnd(folder, false);
    if (!qxcommon::EnsurePrivateDir(folder))
        LOG_ERROR("can not create folder [{}]", folder);
    const StreamFilePaths paths = MakeStreamFilePaths(folder, m_strFileID);
    m_strData = paths.data;
    m_strIndex = paths.index;
    m_strStop = paths.error;
}

DragSourceStreamDataSender::~DragSourceStreamDataSender() {
    // The index goes first, so that it does not advertise a block whose data file is already
    // deleted.
    Remove(m_strIndex);
    Remove(m_strData);
    Remove(m_strStop);
}

bool DragSourceStreamDataSender::SendData(const std::string& fileID,
                                          const ST_FTC_STREAMINDEX* index, const char* data) {
    if (m_strIndex.empty() || !index)
        return false;
    struct stat st {};
    // lstat does not follow links, so even a dangling link at this path counts as a block still on
    // offer.
    if (::lstat(m_strIndex.c_str(), &st) == 0)
        return false;  // the reader has not taken the previous block yet
    if (index->nDataSize == 0 || !data) {
        LOG_ERROR("write data file[{}] failed(0/0), error:0", fileID);
        return false;
    }
    LOG_DEBUG("Index file[{}] not exist, write block[{}]", fileID, index->nBlockID);
    // Truncating is acceptable only because the check above found no index, which means the reader
    // is done with the old data.
    const int dataFd = ::open(m_strData.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dataFd < 0) {
        LOG_ERROR("can not open data file[{}], error:{} ", fileID, errno);
        return false;
    }
    const size_t wrote = WriteAll(dataFd, data, index->nDataSize);
    // The partial data file may stay: without an index nothing is on offer, and the next SendData
    // truncates it.
    if (wrote != index->nDataSize) {
        LOG_ERROR("write data file[{}] failed({}/{}), error:{}", fileID, index->nDataSize, wrote,
                  errno);
        ::close(dataFd);
        return false;
    }
    // The index file is created anew only: its presence tells the reader
    // that a whole block waits in the data file.
    const int indexFd = ::open(m_strIndex.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (indexFd < 0) {
        LOG_ERROR("can not open index file[{}], error:{} ", fileID, errno);
        ::close(dataFd);
        return false;
    }
    const size_t wroteIndex =
        WriteAll(indexFd, reinterpret_cast<const char*>(index), sizeof(ST_FTC_STREAMINDEX));
    // A partial index must be deleted, since its mere presence would announce a block and make
    // each later SendData return false.
    if (wroteIndex != sizeof(ST_FTC_STREAMINDEX)) {
        LOG_ERROR("write index file[{}] failed({}/{}), error:{}", fileID,
                  sizeof(ST_FTC_STREAMINDEX), wroteIndex, errno);
        ::close(dataFd);
        ::close(indexFd);
        ::unlink(m_strIndex.c_str());
        return false;
    }
    ::close(dataFd);
    ::close(indexFd);
    return true;
}

void DragSourceStreamDataSender::ProcessError(const std::string& fileID) {
    // The file is left empty because its existence is the whole message.
    const int fd = m_strStop.empty()
                       ? -1
                       : ::open(m_strStop.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOG_ERROR("can not open error file[{}], error:{} ", fileID, errno);
        return;
    }
    ::close(fd);
}
