#pragma once
// Readers of the remote computer's FTC replies: pure functions from a reply's
// JSON text and data length to a checked record, or a refusal. They do no
// I/O and keep no state, so the tasks, the task manager and the fuzz target
// share them. Every number that later sizes a buffer, indexes the block
// table or places bytes in a file is bounded here.
#include <cstdint>
#include <map>
#include <string>

namespace ftcreply {

// A block larger than this is refused whatever the remote side announces.
constexpr int kMaxBlockSize = 16 * 1024 * 1024;
// A copy-paste or drag download hands over no block larger than this.
constexpr int kMaxStreamBlockSize = 10485760;

enum class Verdict {
    kOk,
    kRefused,  // a non-empty "error" text: the remote side said no
    kInvalid,  // malformed or out of bounds: the task fails with code 1
};

// What the task manager needs to route a reply.
struct Route {
    std::string fileID;
    std::string request;
};
// False (with the reason in why) for a null or unparsable text, a text that
// is not an object, and a "fileID" or "request" that is absent, empty or not
// a string.
bool ReadRoute(const char* json, int jsonLength, Route& out, std::string& why);

struct DownloadFileReply {
    std::string fileID;
    std::string error;
    uint64_t createTime = 0;
    uint64_t modifyTime = 0;
    uint64_t accessTime = 0;
    bool accessNull = false;  // access time taken from the create time
    uint64_t fileSize = 0;
    int32_t blockSize = 0;
    int32_t blockCount = 0;
    std::map<int, std::string> blocks;  // exactly ids 0 .. blockCount - 1
    int skippedBlocks = 0;             // elements without "id" or "md5"
    int32_t compressedOption = 0;
    // A block carried in the reply's data part.
    bool hasBlock = false;
    int32_t blockID = 0;
    std::string md5;
    int32_t compressedType = 0;
};
Verdict ReadDownloadFile(const char* json, int jsonLength, int dataLength, DownloadFileReply& out,
                         std::string& why);

struct DownloadBlockReply {
    std::string fileID;
    std::string error;
    int32_t blockID = 0;
    std::string md5;
    int32_t compressedType = 0;
};
// dataLength must be at least 1; the block's place is checked by the task
// against its own table (BlockPlainLength).
Verdict ReadDownloadBlock(const char* json, int jsonLength, int dataLength, DownloadBlockReply& out,
                          std::string& why);

struct UploadFileReply {
    std::string fileID;
    std::string error;
    int32_t compressedOption = 0;
    bool hasBlockID = false;  // the remote side acknowledges this block
    int32_t blockID = 0;
};
Verdict ReadUploadFile(const char* json, int jsonLength, UploadFileReply& out, std::string& why);

struct UploadBlockReply {
    std::string fileID;
    int32_t blockID = 0;
    std::string md5;
};
Verdict ReadUploadBlock(const char* json, int jsonLength, UploadBlockReply& out, std::string& why);

// The plain length block id must have in a file of fileSize bytes cut into
// blockSize blocks: the block size, or the remainder for the last one; -1
// when the id is not a block of the file or the sizes are out of bounds.
int64_t BlockPlainLength(uint64_t fileSize, int32_t blockSize, int64_t blockID);

// A file name from the remote listing or the window that must stay one
// component of its folder: not empty, not "." or "..", no "/" and no NUL.
bool IsSinglePathComponent(const std::string& name);

}  // namespace ftcreply
