#pragma once
// Running copies of the built program in the background, and talking to a
// primary instance with raw bytes, for the start-up and single-instance
// tests.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDataStream>
#include <QSharedMemory>
#include <QString>
#include <QtEndian>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Wait.h"

namespace startuptest {

inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A copy of the program in <dir>/<sub>/corvantis-teamline, so its block name
// and its data folder are its own.
inline std::string CopyProgram(const std::string& dir, const std::string& sub = "app") {
    const std::string folder = dir + "/" + sub;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const std::string exe = folder + "/corvantis-teamline";
    std::filesystem::copy_file(testsupport::BinDir() + "/corvantis-teamline", exe);
    return exe;
}

using Env = std::map<std::string, std::optional<std::string>>;

inline Env ProgramEnv() {
    return {{"QT_QPA_PLATFORM", "offscreen"}};
}

// One program started in the background with its outputs in files.
class Background {
public:
    Background(const std::vector<std::string>& argv, const Env& env, const std::string& outPath,
               const std::string& errPath)
        : pid_(testsupport::SpawnWithFiles(argv, env, outPath, errPath)) {}
    ~Background() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            Wait(testsupport::kWaitLimitMs);
        }
    }
    pid_t Pid() const { return pid_; }
    bool Running() {
        if (pid_ <= 0 || done_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            done_ = true;
            status_ = status;
            return false;
        }
        return true;
    }
    // Waits for the end; false when it still runs after timeoutMs.
    bool Wait(int timeoutMs) {
        return WaitFor([this] { return !Running(); }, timeoutMs);
    }
    void Signal(int signo) { kill(pid_, signo); }
    int TermSignal() const { return done_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
    int ExitCode() const { return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
};

inline const char* kBanner = "[main] ==== Corvantis Taemline v3.8.0.0 start, git rev: a7d7a08 ====";

// The name a primary of the given executable listens under, computed here
// from the documented identity (tool name, empty organisation and version,
// the path, the user) without the program's own code.
inline QString BlockNameFor(const std::string& exe, const QString& userData = QString()) {
    const std::string real = std::filesystem::canonical(exe).string();
    const std::string appName = std::filesystem::path(real).filename().string();
    const passwd* entry = getpwuid(geteuid());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData("SingleApplication");
    hash.addData(appName.c_str());
    hash.addData(userData.toUtf8());
    hash.addData(real.c_str());
    hash.addData(entry ? entry->pw_name : "");
    return QString::fromLatin1(hash.result().toBase64()).replace('/', '_');
}

// Sets TMPDIR while it lives.
class TemporaryFolderOverride {
public:
    explicit TemporaryFolderOverride(const std::string& folder) {
        if (const char* old = getenv("TMPDIR"))
            old_ = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderOverride() {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    TemporaryFolderOverride(const TemporaryFolderOverride&) = delete;
    TemporaryFolderOverride& operator=(const TemporaryFolderOverride&) = delete;

private:
    std::optional<std::string> old_;
};

// Creates a block of 152 bytes under the name in a new folder under parent
// and returns that folder: a program whose TMPDIR it is, or this process
// with TMPDIR set to it, finds the block. Qt keys a block by a file in the
// temporary folder and the key keeps only a few bits of the file's inode,
// so a folder whose key some block in the system already has (a killed
// program's, another test's) is passed over for the next. Empty when none
// worked.
inline std::string CreateBlockInAFolderOfItsOwn(QSharedMemory& block, const QString& name,
                                                const std::string& parent) {
    for (int i = 0; i < 16; ++i) {
        const std::string folder = parent + "/block-temp-" + std::to_string(i);
        std::filesystem::create_directories(folder);
        TemporaryFolderOverride inFolder(folder);
        block.setKey(name);
        if (block.create(152))
            return folder;
        if (block.error() != QSharedMemory::AlreadyExists)
            return std::string();
    }
    return std::string();
}

// Frames of the hand-over channel, written by hand.
inline QByteArray Frame(qint64 length) {
    QByteArray header(8, '\0');
    qToBigEndian<qint64>(length, reinterpret_cast<uchar*>(header.data()));
    return header;
}

inline QByteArray HandshakeBody(const QString& blockName, quint8 kind, quint32 instance) {
    QByteArray body;
    const QByteArray name = blockName.toLatin1();
    QByteArray len(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(name.size()), reinterpret_cast<uchar*>(len.data()));
    body += len + name;
    body += static_cast<char>(kind);
    QByteArray id(4, '\0');
    qToBigEndian<quint32>(instance, reinterpret_cast<uchar*>(id.data()));
    body += id;
    const quint16 crc = qChecksum(body.constData(), static_cast<uint>(body.size()));
    body += static_cast<char>(crc >> 8);
    body += static_cast<char>(crc & 0xff);
    return body;
}

}  // namespace startuptest
