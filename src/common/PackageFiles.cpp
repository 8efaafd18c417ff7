#include "common/PackageFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Logger.h"
#include "common/SystemQuery.h"

namespace packagefiles {

namespace {
std::mutex g_rootMutex;
std::string g_root;        // this process's own folder, made once per runtime folder
std::string g_rootParent;  // the shared private folder it is in
std::atomic<unsigned> g_folderCounter{0};

bool WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
}  // namespace

void RemoveOwnFolder() {
    std::string root;
    {
        std::lock_guard<std::mutex> lock(g_rootMutex);
        root.swap(g_root);
    }
    if (!root.empty())
        RemoveTree(root);
}

std::string Root() {
    const std::string runtime = GetRuntimeDir();
    if (runtime.empty())
        return std::string();
    const std::string shared = runtime + "/corvantis-teamline";
    std::lock_guard<std::mutex> lock(g_rootMutex);
    struct stat st {};
    if (g_rootParent == shared && !g_root.empty() && ::lstat(g_root.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        return g_root;
    if (::mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG_ERROR("cannot make the package folder {} ({})", shared, errno);
        return std::string();
    }
    // Only a real folder of ours that nobody else may enter.
    if (::lstat(shared.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        LOG_ERROR("the package folder {} is not a private folder of the user", shared);
        return std::string();
    }
    // Each process keeps its packages in a folder of its own inside it and
    // removes only that one when it ends: another process of the same user
    // (an auto_test run, a second start) must not take the running
    // program's received files away.
    std::string own = shared + "/run-XXXXXX";
    if (!::mkdtemp(&own[0])) {
        LOG_ERROR("cannot make a package folder in {} ({})", shared, errno);
        return std::string();
    }
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(RemoveOwnFolder); });
    // The program's end removes them before its own end of the process
    // (which may skip the exit handlers): this process's folder whole, the
    // shared one when no other process has a folder in it.
    RemoveAtEnd(shared, false);
    RemoveAtEnd(own, true);
    g_root = own;
    g_rootParent = shared;
    return g_root;
}

std::string MakeFreshFolder(const std::string& parent, const std::string& prefix) {
    if (parent.empty())
        return std::string();
    std::string clean;
    for (char c : prefix) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_')
            clean += c;
    }
    if (clean.empty())
        clean = "package";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string path =
            parent + "/" + clean + "-" + std::to_string(g_folderCounter.fetch_add(1) + 1);
        if (::mkdir(path.c_str(), 0700) == 0)
            return path;
        if (errno != EEXIST) {
            LOG_ERROR("cannot make the folder {} ({})", path, errno);
            return std::string();
        }
    }
    return std::string();
}

bool WriteNewFile(const std::string& path, const void* head, size_t headLength,
                  const void* data, size_t dataLength, int& failedPart) {
    failedPart = 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return false;
    bool ok = true;
    if (headLength > 0 && !WriteAll(fd, head, headLength)) {
        failedPart = 1;
        ok = false;
    }
    if (dataLength > 0 && !WriteAll(fd, data, dataLength)) {
        if (failedPart == 0)
            failedPart = 2;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        failedPart = 2;
        ok = false;
    }
    return ok;
}

void RemoveTree(const std::string& path) {
    if (path.empty())
        return;
    DIR* dir = ::opendir(path.c_str());
    if (dir) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = path + "/" + name;
            struct stat st {};
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

void RemoveFileAndFolder(const std::string& path) {
    if (path.empty())
        return;
    ::unlink(path.c_str());
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        ::rmdir(path.substr(0, slash).c_str());
}

}  // namespace packagefiles
