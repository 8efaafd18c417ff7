/*
 * Gives end-to-end tests what they need to work with files on both sides of a scene. The scene
 * description yields the online computers with their folders and control ports, and a control port
 * takes one JSON line and answers with one. Other functions write reproducible content and read
 * back digests, sizes and names for comparison. The functions share no state, and failure to open
 * or connect comes back as an empty, zero or false result.
 */
#include "E2EFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace e2e {

// A missing or unparsable scene.json gives an empty list. A computer without an "online" value
// counts as offline, and a missing control port becomes 0.
std::vector<FileSide> FileSides(const std::string& sceneDir) {
    std::vector<FileSide> out;
    QFile file(QString::fromStdString(sceneDir + "/scene.json"));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QJsonObject scene = QJsonDocument::fromJson(file.readAll()).object();
    for (const QJsonValue& v : scene.value("computers").toArray()) {
        const QJsonObject c = v.toObject();
        if (!c.value("online").toBool())
            continue;
        out.push_back({c.value("dev_uuid").toString().toStdString(),
                       c.value("files_dir").toString().toStdString(),
                       c.value("ftc_control").toInt(),
                       c.value("ftc_staging").toString().toStdString()});
    }
    return out;
}

// Each call opens its own loopback connection. The answer is returned without its newline; a
// close, an error or a timeout ends it early, and what had arrived is returned.
std::string FtcControl(int port, const std::string& jsonLine) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    // The ten seconds apply to each recv, not to the whole answer.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = jsonLine + "\n";
        // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; otherwise SIGPIPE
        // could end the test process.
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            char c = 0;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
                answer += c;
        }
    }
    ::close(fd);
    return answer;
}

// The same seed and size give the same bytes, as the standard fixes the generator's sequence.
// Blocks hold 8192 * 8 = 65536 bytes, so 100000 bytes are written as 65536 and then 34464.
bool WriteSeededFile(const std::string& path, uint64_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> block(8192);
    for (uint64_t done = 0; out && done < size;) {
        for (auto& w : block)
            w = gen();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    return static_cast<bool>(out);
}

// Empty means the file could not be read; an empty file still has a digest of 64 hex digits.
std::string FileDigest(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return hash.result().toHex().toStdString();
}

// Zero stands for an empty file as well as for a path that stat cannot reach.
uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Names come in directory order, unsorted, with subfolders and hidden entries included.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                out.push_back(name);
        }
        ::closedir(d);
    }
    return out;
}

}  // namespace e2e
