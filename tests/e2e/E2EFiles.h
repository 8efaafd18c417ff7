#pragma once
// Helpers of the end-to-end file copy: what the demo scene says about each
// computer's sample folder and its ftc_peer, the ftc_peer control line,
// files of seeded non-repeating bytes and their digests.
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct FileSide {
    std::string uuid;
    std::string folder;   // the sample folder the agent serves as drive C:
    int ftcControl = 0;   // ftc_peer's control port (0: no ftc_peer)
    std::string staging;  // where uploads wait until the client closes them
};

// The computers' file sides from `sceneDir`/scene.json (online ones only).
std::vector<FileSide> FileSides(const std::string& sceneDir);

// One JSON command line to ftc_peer's control port; its answer line (empty
// on failure).
std::string FtcControl(int port, const std::string& jsonLine);

// Writes `size` bytes of a seeded generator (no block repeats) to `path`.
bool WriteSeededFile(const std::string& path, uint64_t size, uint64_t seed);
// SHA-256 of a file as hex ("" when it cannot be read).
std::string FileDigest(const std::string& path);
uint64_t FileSize(const std::string& path);
// The names in a folder (not "." and "..").
std::vector<std::string> FolderNames(const std::string& folder);

}  // namespace e2e
