/*
 * Runs ProcTask over and over on the task's own thread, pausing between passes, until the step is
 * finished or a stop is flagged. Other threads influence the task through the step, the block
 * table and the wake flag: they change one of the first two, then call WakeTask so that the next
 * pass acts on it. A failed step does not end the loop; such a task goes on making passes until it
 * is stopped. Each group of shared data has its own mutex, and the local file helpers take none.
 */
#include "ftc/FTCTaskBase.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "ftc/FileHelpers.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "cloud/RestLogMask.h"

namespace {
// A pass in a waiting step returns at once; the pause keeps such a task
// from spinning a core. Replies, failed sends and stops end it early; the
// short one only follows a pass that the pool turned away.
constexpr auto kPassPause = std::chrono::milliseconds(200);
// Used when a pass has set m_bRetrySoon; a stop cuts it short as well.
constexpr auto kRetryPause = std::chrono::milliseconds(1);
// How many other names CreateTmpFile tries beside the fileID.
constexpr int kTmpNameTries = 100;
}  // namespace

FTCTaskBase::FTCTaskBase(FTCSessionMgr* sessionMgr) : m_pSessionMgr(sessionMgr) {}

// The join comes first because the thread may still use the file. By now the derived parts are
// gone, and the thread calls the pure virtual ProcTask, so a derived class has to join in its own
// destructor; the call here then finds nothing to join.
FTCTaskBase::~FTCTaskBase() {
    JoinTaskThread();
    CloseFileHandle();
}

void FTCTaskBase::JoinTaskThread() {
    if (m_thread.joinable()) {
        if (OnTaskThread()) {
            // Going on would run the rest of this pass on freed memory.
            LOG_ERROR("task deleted on its own thread");
            std::abort();
        }
        // Without the flag the join would wait for a task that may never reach the finished step.
        SetStopFlag();
        try {
            m_thread.join();
        } catch (const std::system_error& e) {
            LOG_ERROR("join() error: {}", e.what());
            std::abort();
        }
    }
}

// Gives 0 when no file is open. Clearing m_pFile makes a second call, such as the destructor's
// after a stop, do nothing.
int FTCTaskBase::CloseFileHandle() {
    if (!m_pFile)
        return 0;
    const int r = CloseFile(m_pFile);
    m_pFile = nullptr;
    return r;
}

// An empty name clears m_strFileName but leaves m_strCurFileName at the last real one, which the
// log lines use. The two folder setters follow the same rule.
void FTCTaskBase::SetFileName(const std::string& name) {
    m_strFileName = name;
    if (!name.empty())
        m_strCurFileName = name;
}

void FTCTaskBase::SetSrcFolder(const std::string& folder) {
    m_strSrcFolder = folder;
    if (!folder.empty())
        m_strCurSrcFolder = folder;
}

void FTCTaskBase::SetDestFolder(const std::string& folder) {
    m_strDestFolder = folder;
    if (!folder.empty())
        m_strCurDestFolder = folder;
}

// The flag is set before the wake, so a task thread that wakes finds it and leaves the loop.
void FTCTaskBase::SetStopFlag() {
    m_bStop = true;
    WakeTask();
}

void FTCTaskBase::SetErrorMsg(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_mtxError);
        m_strErrorMsg = text;
    }
    // Stored after the text, so a thread that reads code 3 from this call finds the message
    // already in place.
    m_nErrorCode = 3;
}

std::string FTCTaskBase::GetErrorMsg() {
    std::lock_guard<std::mutex> lock(m_mtxError);
    return m_strErrorMsg;
}

// A plain store: unlike PublishFailure it replaces whatever step is current, the failed one
// included, and it does not wake the task.
void FTCTaskBase::SetTaskStep(int step) {
    const int old = m_nStep.load();
    if (old == step)
        return;
    LOG_INFO("[{}] step [{}] change to [{}]", PeerLogText(m_strCurFileName), old, step);
    m_nStep = step;
}

// Waits for a report under way on another thread. The lock is recursive, so a listener may also
// detach itself from inside its own call.
void FTCTaskBase::DetachListener() {
    std::lock_guard<std::recursive_mutex> lock(m_mtxListener);
    m_pListener = nullptr;
}

// False means that nobody received the report. A listener that throws is dropped for good, so
// later reports skip it and the exception never reaches the task thread or a pool thread.
bool FTCTaskBase::NotifyProgress(uint64_t fileSize, const int& blockSize, const int& blockCount) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxListener);
    if (!m_pListener)
        return false;
    try {
        m_pListener->OnFTCProgress(fileSize, blockSize, blockCount);
        return true;
    } catch (...) {
        m_pListener = nullptr;
        return false;
    }
}

// The first failure wins. From step 4, a call with code 1 gives step 6 and code 1; a second call
// with code 3 finds step 6 and changes neither. Code 0 moves the step but keeps the code already
// stored, for instance the 3 from SetErrorMsg.
void FTCTaskBase::PublishFailure(int code) {
    int from = -1;
    {
        // The failed step and its code are published together: the task
        // thread that sees the step takes this lock before it reads the code.
        std::lock_guard<std::mutex> failing(m_mtxFail);
        int cur = m_nStep.load();
        while (cur != kStepFailed && cur != kStepFinished) {
            // A failed exchange reloads cur, so the loop tests the step another thread has just
            // set before it tries again.
            if (m_nStep.compare_exchange_weak(cur, kStepFailed)) {
                if (code > 0)
                    m_nErrorCode = code;
                from = cur;
                break;
            }
        }
    }
    if (from >= 0)
        LOG_INFO("[{}] step [{}] change to [{}]", PeerLogText(m_strCurFileName), from, kStepFailed);
}

// Taking the lock waits for a PublishFailure that has set the step but not yet the code.
int32_t FTCTaskBase::FailedCode() {
    std::lock_guard<std::mutex> failing(m_mtxFail);
    return m_nErrorCode.load();
}

bool FTCTaskBase::NotifyStatus(const int& kind, const int& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mtxListener);
    if (!m_pListener)
        return false;
    try {
        m_pListener->OnFTCStatusUpdate(kind, value);
        return true;
    } catch (...) {
        m_pListener = nullptr;
        return false;
    }
}

// Rounds up, so the last block may be short: 12000000 bytes give 2 full blocks and 1514240 bytes
// over, hence 3 blocks; exactly 5242880 bytes give 1. A size of 0 gives no blocks.
void FTCTaskBase::CalcBlockInfo(uint64_t fileSize, int& blockCount, int& blockSize) {
    blockSize = kBlockSize;
    blockCount = static_cast<int>(fileSize / kBlockSize + (fileSize % kBlockSize ? 1 : 0));
}

// Picks the lowest pending ID, as the map is ordered, but does not reserve it. The block can
// change state once the lock is released, so the sender has to check it again.
bool FTCTaskBase::GetNextBlockID(std::string& out) {
    std::lock_guard<std::mutex> lock(m_mtxBlock);
    for (const auto& [id, info] : m_mapBlock) {
        if (info.nState == 0) {
            out = std::to_string(id);
            return true;
        }
    }
    return false;
}

// An empty table counts as done, which lets a file without blocks complete.
bool FTCTaskBase::IsAllBlocksDone() {
    std::lock_guard<std::mutex> lock(m_mtxBlock);
    for (const auto& entry : m_mapBlock)
        if (entry.second.nState != 2)
            return false;
    return true;
}

// An unknown ID is ignored. Without setSize the recorded size stays, so a change of state alone
// does not disturb the total in PrintBenchMark.
void FTCTaskBase::SetBlockState(int blockID, uint8_t state, bool setSize, int dataSize) {
    std::lock_guard<std::mutex> lock(m_mtxBlock);
    auto it = m_mapBlock.find(blockID);
    if (it == m_mapBlock.end())
        return;
    it->second.nState = state;
    if (setSize)
        it->second.nDataSize = dataSize;
}

bool FTCTaskBase::IsBlockExist(int blockID) {
    std::lock_guard<std::mutex> lock(m_mtxBlock);
    return m_mapBlock.count(blockID) != 0;
}

void FTCTaskBase::SetBlockMD5(const std::string& blockID, const std::string& md5) {
    const int id = std::atoi(blockID.c_str());
    std::lock_guard<std::mutex> lock(m_mtxBlock);
    auto it = m_mapBlock.find(id);
    if (it != m_mapBlock.end())
        it->second.strMD5 = md5;
}

// Zero length is valid even with null data and gives the digest of no bytes. A negative length,
// null data with a length, or a failed digest gives an empty string, which the block table reads
// as "not known".
std::string FTCTaskBase::CalcDataMD5(const char* data, int length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (length < 0 || (length > 0 && !data) ||
        !EVP_Digest(length ? data : "", static_cast<size_t>(length), digest, &size, EVP_md5(),
                    nullptr))
        return std::string();
    return BytesToHexString(digest, size);
}

bool FTCTaskBase::IsFilePathExist(const std::string& path) {
    FILE* f = OpenFile(path, true);
    if (f) {
        CloseFile(f);
        return true;
    }
    LOG_ERROR("file path [{}] is not exist.", path);
    return false;
}

FILE* FTCTaskBase::OpenFileHandle(const std::string& path) {
    FILE* f = OpenFile(path, true);
    if (!f)
        LOG_ERROR("Can not get file [{}] handle, error code:{}", path, errno);
    return f;
}

// The size comes from the open handle, the times from the path. When the open fails no output is
// touched; when fstat fails the times may already be filled in, so use the outputs only after
// true.
bool FTCTaskBase::GetFileTimeSizeInfo(const std::string& path, uint64_t& createTime,
                                      uint64_t& modifyTime, uint64_t& accessTime, uint64_t& size) {
    FILE* f = OpenFile(path, true);
    if (!f) {
        LOG_ERROR("failed to open file [{}].", path);
        return false;
    }
    // The access time goes before the modify time here, the reverse of this method's own
    // parameters.
    GetFileTimes(path, &createTime, &accessTime, &modifyTime);
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0) {
        LOG_ERROR("Failed to get file size [{}], err:{}", path, errno);
        CloseFile(f);
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    CloseFile(f);
    return true;
}

// Returns an open, empty file that the caller must close, or null. The folder is put before the
// name as it stands, so it must end in a slash to match the path that RenameTmpFile and
// DeleteTmpFile build.
FILE* FTCTaskBase::CreateTmpFile(const std::string& name, const std::string& folder, uint64_t size) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        LOG_ERROR("failed to create tmp file, folder not exist file[{}]", folder);
        return nullptr;
    }
    ::close(dir);
    // Never open an existing file: a user's file that happens to carry the
    // fileID's name stays untouched, and a planted link is not followed.
    std::string chosen;
    int fd = -1;
    // With "abc" and "abc.1" already present the third try creates "abc.2". Only a name that is
    // taken leads to another try; errors such as a missing permission would recur with every name.
    for (int n = 0; n <= kTmpNameTries && fd < 0; ++n) {
        chosen = n == 0 ? name : name + "." + std::to_string(n);
        const std::string path = folder + chosen;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        LOG_ERROR("failed to create tmp file [{}]", folder);
        return nullptr;
    }
    const std::string path = folder + chosen;
    // Checks that the file system accepts an offset of this size. Seeking does not lengthen the
    // file, so no space is reserved. Size 0 is skipped because size - 1 would wrap around.
    if (size != 0 && ::lseek(fd, static_cast<off_t>(size - 1), SEEK_SET) < 0) {
        LOG_ERROR("Failed to set file pointer file, err{} [{}]", errno, folder);
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    ::lseek(fd, 0, SEEK_SET);
    // From here the stream owns the descriptor; only when fdopen fails must it be closed
    // separately.
    FILE* f = ::fdopen(fd, "rb+");
    if (!f) {
        LOG_ERROR("failed to create file[{}] in dest folder", name);
        ::close(fd);
        ::unlink(path.c_str());
        return nullptr;
    }
    // Recorded only on success. While it is empty, the rename and the delete fall back to the
    // fileID.
    m_strTmpFileName = chosen;
    return f;
}

bool FTCTaskBase::RenameTmpFile(const std::string& fileID, const std::string& fileName,
                                const std::string& folder) {
    const std::string& tmp = m_strTmpFileName.empty() ? fileID : m_strTmpFileName;
    // rename(2) replaces the target in one step; deleting it first would
    // lose both files when the rename then fails.
    return RenameFile(folder + "/" + tmp, folder + "/" + fileName);
}

void FTCTaskBase::DeleteTmpFile(const std::string& fileID, const std::string& folder) {
    const std::string& tmp = m_strTmpFileName.empty() ? fileID : m_strTmpFileName;
    DeleteFile(folder + "/" + tmp);
}

// Takes m_mtxBlock, so it must not be called with that lock held.
void FTCTaskBase::PrintBenchMark() {
    std::lock_guard<std::mutex> lock(m_mtxBlock);
    uint64_t packed = 0;
    for (const auto& entry : m_mapBlock)
        packed += static_cast<uint32_t>(entry.second.nDataSize);
    // Unsigned subtraction stays right when the tick counter wraps: a start of 4294967000 and an
    // end of 704 give 1000.
    const uint32_t duration = m_nEndTick - m_nStartTick;
    LOG_INFO("File name:[{}], OSize:[{}], PSize:[{}], total block:[{}], block size:[{}], duration:[{}]",
             PeerLogText(m_strCurFileName), m_nFileSize, packed, m_nBlockCount, m_nBlockSize, duration);
}

// A thread that has left its loop stays joinable, so a task is not started again before it has
// been joined.
void FTCTaskBase::StartTaskThread() {
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this] { TaskLoop(); });
}

// The flag outlasts the notify: a wake that arrives during a pass makes the next wait return at
// once instead of being lost.
void FTCTaskBase::WakeTask() {
    {
        std::lock_guard<std::mutex> lock(m_mtxWake);
        m_bWake = true;
    }
    m_cvWake.notify_all();
}

void FTCTaskBase::TaskLoop() {
    m_taskThreadId = std::this_thread::get_id();
    struct Leave {
        FTCTaskBase* task;
        // Clears the ID on every way out of the loop, so OnTaskThread cannot match a later thread
        // that is given the same ID.
        ~Leave() { task->m_taskThreadId = std::thread::id(); }
    } leave{this};
    m_nStartTick = GetTickCountMs();
    while (!m_bStop) {
        ProcTask();
        if (m_nStep.load() == kStepFinished) {
            m_nEndTick = GetTickCountMs();
            PrintBenchMark();
            return;
        }
        std::unique_lock<std::mutex> lock(m_mtxWake);
        // Read and cleared together, so one refusal shortens one pause only.
        const bool soon = m_bRetrySoon.exchange(false);
        // A pass the pool turned away has woken the task itself (its step
        // went forward and back), and without its short pause it would try
        // again at once, spinning a core and logging every try until a
        // connection frees. A wake from elsewhere loses at most that pause;
        // a stop still ends it.
        if (soon)
            m_bWake = false;
        m_cvWake.wait_for(lock, soon ? kRetryPause : kPassPause,
                          [this] { return m_bWake || m_bStop.load(); });
        m_bWake = false;
    }
}
