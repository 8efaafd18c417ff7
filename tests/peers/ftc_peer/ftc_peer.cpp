// Stand-in for the remote computer's end of FTC connections, written from
// the FTC wire tables: TLV frames (u32 little-endian header, type in bits
// 0-7, payload length in bits 16-31), the multi-session handshake (type 32,
// big-endian message type and body length), pings (type 37 answered as 38)
// and requests and replies (type 49: an 8-byte header {JSON length, data
// length}, then the parts in chunks).
//
//   ftc_peer --cert C --key K [--plain]
//
// Prints "PORT <n>" (FTC connections; TLS unless --plain) and "CONTROL <n>"
// (plain TCP, one JSON line per command, one JSON line answered). Commands:
//   {"cmd":"handshake","result":0,"type":34,"size":1560}   answer to give;
//        {"cmd":"handshake","none":true} never answers
//   {"cmd":"ping","mode":"echo"|"drop"|"wrong","delayMs":0}
//   {"cmd":"reply","frames":[F...],"close":false,"closeAt":-1,"hold":false,
//        "delayMs":0,"holdUntil":N}   queued answer to the next complete
//        request ("holdUntil": sent once {"cmd":"release","name":N} came, at
//        most 120 s later); a frame F
//        is {"type":49,"hex":".."} | {"type":49,"header":[J,D]} |
//        {"type":49,"text":".."} | {"type":49,"fill":N,"byte":B}
//        (a "raw" entry {"hex":".."} adds bytes outside any frame)
//   {"cmd":"default","mode":"reply"|"hold"|"close"}  answer when none queued
//   {"cmd":"events"}  every event so far;  {"cmd":"counters"}
//   {"cmd":"closeAll"}  closes every FTC connection
//   {"cmd":"stall","on":true}  a handshaken connection stops reading once
//        the header of a request frame (type 49) comes (event "stalled")
//        until {"cmd":"stall","on":false}
//   {"cmd":"rcvbuf","bytes":N}  receive buffer of connections accepted
//        later (0: the system's own), so a stalled reader soon blocks the
//        writer
//   {"cmd":"files","root":R,"sink":S,"blockSize":5242880,"compressedOption":"1",
//        "firstBlock":true,"ackBlock0":true,"frame":65535,"delayMs":0}
//        answers transfer requests itself (when no reply is queued):
//        "downloadFile"/"downloadBlock" serve files below R ("fullPath"
//        relative to R, ".." refused; with "drivePaths": true a path like
//        "C:\\a\\b" is taken as "a/b"); "uploadFile"/"uploadBlock" write into
//        S/<fileName>. Settings given later replace earlier ones. With
//        "staging": D (a folder on S's file system) the peer keeps uploads
//        as the agent does: each is written to D/<n>.part and becomes
//        S/<fileName> only when the agent passes the file's "closeFile" on;
//        "cancelFile" or the end of the session deletes it.
//   {"cmd":"closeFile"|"cancelFile","fileID":ID}  what the client sent on its
//        session channel for the file, passed on by the agent
//   {"cmd":"sessionEnded"}  the client's session is gone: every staged upload
//        that was neither closed nor cancelled is deleted
//   {"cmd":"fault","request":"downloadBlock","block":-1,"kind":K,"count":1,...}
//        changes the next matching transfer reply ("block" -1: any block;
//        "count" -1: every one). Kinds: "set" ("key","value": a reply member
//        replaced, a null value included), "remove" ("key"), "md5" (a wrong
//        MD5), "size" ("value": the data part cut or padded to that many
//        bytes), "duplicate" (the reply sent twice), "noReply", "delay"
//        ("value" ms), "hold" ("value": a name; the reply waits for
//        {"cmd":"release","name":N}, at most 120 s), "close" (the connection
//        closed mid-reply), "truncate"
//        (the served file cut after this block), "compressedType" ("value":
//        sent with a zlib data part), "blocks" ("value": the list replaced).
// One thread per connection; the process runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// The state that every connection thread and control thread shares through the one instance g.
// Serve reads the settings and adds events and counters, Control changes the settings and reports
// the rest. Members are read and written with mutex held, and the two condition variables wait on
// that same mutex.
struct Peer {
    std::mutex mutex;
    // Replaced whole by the "handshake" command, so members the command leaves out are not kept
    // from here; Serve falls back on the same three defaults.
    json handshake = {{"result", 0}, {"type", 34}, {"size", 1560}};
    std::string pingMode = "echo";
    int pingDelayMs = 0;
    // Scripted answers in arrival order, shared by all connections: whichever connection completes
    // a request first takes the front one.
    std::deque<json> replies;
    std::string defaultMode = "reply";
    json events = json::array();
    std::set<int> fds;
    long connections = 0, handshakes = 0, requests = 0, pings = 0, overlaps = 0, unknown = 0;
    long long requestBytes = 0;
    // Besides the settings it holds two tables keyed by fileID: "open" (path and zlib choice of a
    // download) and "up" (where upload bytes are written).
    json files;  // null: transfer requests get the automatic answer
    // Staged uploads by fileID: where the bytes go now, and the name they
    // get on "closeFile".
    struct Staged {
        std::string part, target;
    };
    // An entry lives from the first "uploadFile" with staging on until "closeFile", "cancelFile"
    // or "sessionEnded" takes it out.
    std::map<std::string, Staged> staged;
    // Only counts up, so part names are not used twice in one run: the first staged upload is
    // 1.part, the next 2.part, even after the first is gone.
    long stagedCount = 0;
    // Whole "fault" commands in the order given. TakeFaults lowers their "count" in place and
    // removes a fault on its last use.
    json faults = json::array();
    bool stalled = false;
    std::condition_variable stallCv;
    int rcvbuf = 0;
    // Names of "hold" faults released so far; a reply held under a name
    // waits for it on holdCv.
    std::set<std::string> released;
    std::condition_variable holdCv;
};
Peer g;
SSL_CTX* g_ctx = nullptr;

// Takes g.mutex itself, and that mutex is not recursive. Code that already holds it, such as
// Control or the request bookkeeping in Serve, must push onto g.events directly or it would lock
// up.
void Event(json e) {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.events.push_back(std::move(e));
}

// High half of each byte first, in lower case, so 0x2f becomes "2f". MD5 texts are compared as
// strings, so the case matters.
std::string Hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

// Takes the digits in pairs; a last odd digit is dropped, so "abc" gives the single byte 0xab and
// an empty string gives no bytes.
std::vector<unsigned char> Unhex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The top byte is widened to unsigned before the shift, since 0x80 << 24 does not fit a signed
// int. The bytes 31 00 08 00 give 0x00080031: type 49, length 8.
uint32_t Le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutLe32(std::vector<unsigned char>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}

// Gives the frame code exact reads and writes over TLS or, when ssl is null, over the bare socket.
// It owns neither the descriptor nor the SSL object; Serve releases both after its loop.
class Stream {
public:
    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Loops because one read may return fewer bytes than asked. False means end of stream or an
    // error, possibly after part of the buffer was filled. With n = 0 it returns true without
    // touching the socket, which is what a frame without payload needs.
    bool ReadExact(unsigned char* p, size_t n) {
        while (n) {
            int r = ssl_ ? SSL_read(ssl_, p, static_cast<int>(n))
                         : static_cast<int>(::recv(fd_, p, n, 0));
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Loops over partial writes and returns false once the connection fails. A zero length never
    // reaches SSL_write or send. MSG_NOSIGNAL covers only the plain branch; the TLS branch relies
    // on main ignoring SIGPIPE.
    bool WriteAll(const unsigned char* p, size_t n) {
        while (n) {
            int r = ssl_ ? SSL_write(ssl_, p, static_cast<int>(n))
                         : static_cast<int>(::send(fd_, p, n, MSG_NOSIGNAL));
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

// The length field has 16 bits, so the body must be at most 65535 bytes; a longer one would lose
// its upper length bits while all its bytes were still appended. Type 49 with 8 bytes gives
// 0x00080031, sent as 31 00 08 00.
void AddFrame(std::vector<unsigned char>& out, int type, const std::vector<unsigned char>& body) {
    PutLe32(out, (static_cast<uint32_t>(body.size()) << 16) | static_cast<uint32_t>(type & 0xff));
    out.insert(out.end(), body.begin(), body.end());
}

// Turns a scripted "frames" list into wire bytes, in list order. Nothing is split or checked
// against the announced lengths, so a test can script replies that contradict their own header.
std::vector<unsigned char> BuildReply(const json& script) {
    std::vector<unsigned char> out;
    for (const auto& f : script.value("frames", json::array())) {
        std::vector<unsigned char> body;
        // The first of "header", "text", "fill" and "hex" that is present decides the body; an
        // entry with none of them becomes a frame with an empty payload.
        if (f.contains("header")) {
            PutLe32(body, f["header"][0].get<uint32_t>());
            PutLe32(body, f["header"][1].get<uint32_t>());
        } else if (f.contains("text")) {
            std::string t = f["text"].get<std::string>();
            body.assign(t.begin(), t.end());
        } else if (f.contains("fill")) {
            body.assign(f["fill"].get<size_t>(), static_cast<unsigned char>(f.value("byte", 0)));
        } else if (f.contains("hex")) {
            body = Unhex(f["hex"].get<std::string>());
        }
        if (!f.contains("type")) {  // raw bytes outside any frame
            out.insert(out.end(), body.begin(), body.end());
            continue;
        }
        AddFrame(out, f["type"].get<int>(), body);
    }
    return out;
}

// The answer when nothing was scripted and no transfer was served: a header frame with data length
// 0, then the JSON in one frame. For seq 7 the text is 24 bytes long, so the header payload is 18
// 00 00 00 00 00 00 00.
std::vector<unsigned char> AutoReply(long seq) {
    std::string text = "{\"reply\":\"ok\",\"seq\":\"" + std::to_string(seq) + "\"}";
    std::vector<unsigned char> header;
    PutLe32(header, static_cast<uint32_t>(text.size()));
    PutLe32(header, 0);
    std::vector<unsigned char> out;
    AddFrame(out, 49, header);
    AddFrame(out, 49, std::vector<unsigned char>(text.begin(), text.end()));
    return out;
}


// ---- File transfers, from the request and reply tables ----

std::string Md5Hex(const unsigned char* p, size_t n) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The data pointer of an empty vector may be null, so a zero length hashes from a valid
    // pointer instead and yields the MD5 of no bytes.
    EVP_Digest(n ? p : reinterpret_cast<const unsigned char*>(""), n, d, &len, EVP_md5(), nullptr);
    return Hex(d, len);
}

// Seconds since 1970 as 100-ns intervals since 1601.
uint64_t FileTime(const timespec& t) {
    // Works in whole seconds, the nanoseconds being left out: one second after 1970 gives
    // 116444736010000000.
    return (static_cast<uint64_t>(t.tv_sec) + 11644473600ULL) * 10000000ULL;
}

// A relative path below root; empty when it would leave it.
std::string Resolve(const std::string& root, const std::string& rel) {
    std::string out = root;
    size_t i = 0;
    // Goes through the parts between slashes, skipping empty ones and ".". Root "/srv" with
    // "/a//./b" gives "/srv/a/b". Any ".." refuses the whole path, even "a/../b", which would stay
    // inside. An empty rel gives root itself. The <= lets the step past the last part end the
    // loop.
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos)
            j = rel.size();
        const std::string part = rel.substr(i, j - i);
        if (part == "..")
            return std::string();
        if (!part.empty() && part != ".")
            out += "/" + part;
        i = j + 1;
    }
    return out;
}

// A missing member and one that is not a string both read as empty, so a block id sent as a JSON
// number is treated like no id at all; callers that pass the result to atol then get 0.
std::string Text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes every fault matching the request and block (one use of each).
json TakeFaults(const std::string& request, long block) {
    json taken = json::array();
    std::lock_guard<std::mutex> lock(g.mutex);
    // The index moves on only when the fault stays in the list; after an erase the next fault has
    // slid into the same place and must be looked at too.
    for (size_t i = 0; i < g.faults.size();) {
        json& f = g.faults[i];
        // A negative block in the fault matches any block. "downloadFile" asks with block 0, so a
        // fault set for block 3 does not touch it.
        const long b = f.value("block", -1L);
        if (f.value("request", "") != request || (b >= 0 && b != block)) {
            ++i;
            continue;
        }
        // Copied before the count is lowered, so the caller sees the fault as it stood. A count of
        // 3 leaves 2 behind, 1 removes the fault, and -1 stays as it is and matches again next
        // time.
        taken.push_back(f);
        const long count = f.value("count", 1L);
        if (count == 1) {
            g.faults.erase(g.faults.begin() + static_cast<long>(i));
            continue;
        }
        if (count > 1)
            f["count"] = count - 1;
        ++i;
    }
    return taken;
}

// The value of the first fault of a kind, or null.
json FaultOf(const json& faults, const std::string& kind) {
    // The earliest fault of the kind wins. One given without "value" yields the string "1", so it
    // can still be told from null, which means no such fault.
    for (const auto& f : faults)
        if (f.value("kind", "") == kind)
            return f.value("value", json("1"));
    return json();
}

// The "blocks" member of a download reply: each block's id and MD5. Kept per
// file, size, change time and block size, so a file served again is not read
// and hashed whole before its first block goes out.
json BlockList(const std::string& path, const struct stat& st, long blockSize);

// Returns what one pread delivers: fewer bytes than asked near the end of the file, and none when
// the file cannot be opened or offset lies past the end. Callers must use the size of the result,
// not len.
std::vector<unsigned char> ReadAt(const std::string& path, uint64_t offset, size_t len) {
    std::vector<unsigned char> out(len);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return {};
    ssize_t n = ::pread(fd, out.data(), len, static_cast<off_t>(offset));
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// What FileTransfer decided, carried out by Serve afterwards: wait delayMs, wait for hold, drop
// the answer on noReply, then send reply and data, once, twice or cut in half.
struct Transfer {
    json reply;
    std::vector<unsigned char> data;
    bool duplicate = false, noReply = false, close = false;
    int delayMs = 0;
    std::string hold;
};

// Needs a positive blockSize, as the offset advances by it. Size 10 with blockSize 4 gives ids 0,
// 1 and 2 over 4, 4 and 2 bytes; an empty file gives an empty list.
json BlockList(const std::string& path, const struct stat& st, long blockSize) {
    static std::mutex mutex;
    static std::map<std::string, json> kept;
    // The status change time is part of the key, so a file rewritten with its old size and
    // modification time put back still gets fresh hashes.
    const std::string key =
        path + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
        std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_ctim.tv_sec) + "." +
        std::to_string(st.st_ctim.tv_nsec) + "|" + std::to_string(blockSize);
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = kept.find(key);
        if (it != kept.end())
            return it->second;
    }
    // Hashing runs without the lock, so a large file does not hold up other connections. Two
    // threads may compute the same list at once; the second store then just replaces the first.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    json blocks = json::array();
    for (uint64_t off = 0, id = 0; off < size; off += blockSize, ++id) {
        auto b = ReadAt(path, off, static_cast<size_t>(std::min<uint64_t>(blockSize, size - off)));
        blocks.push_back({{"id", std::to_string(id)}, {"md5", Md5Hex(b.data(), b.size())}});
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A plain bound on memory: at 64 lists everything is dropped and built again on demand.
    if (kept.size() >= 64)
        kept.clear();
    kept[key] = blocks;
    return blocks;
}

// Puts block id of the served file into t (compressed when shorter and
// allowed) and the matching members into the reply.
void AttachBlock(Transfer& t, const std::string& path, uint64_t size, long blockSize, long id,
                 bool zlibOn, const json& faults) {
    // With blockSize 5242880 and size 6000000, block 1 starts at 5242880 and has 757120 bytes. A
    // block at or past the end gets length 0, which leads to an empty data part with the MD5 of no
    // bytes.
    const uint64_t off = static_cast<uint64_t>(id) * static_cast<uint64_t>(blockSize);
    const size_t len = off >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(blockSize, size - off));
    std::vector<unsigned char> plain = ReadAt(path, off, len);
    t.reply["blockID"] = std::to_string(id);
    // Taken over the plain bytes before any compression, so the receiver has to inflate first and
    // compare afterwards.
    t.reply["md5"] = Md5Hex(plain.data(), plain.size());
    t.reply["compressedType"] = "0";
    // This fault is read here and not in ApplyFault, because it decides how the data part is
    // built: the block is then compressed even if the session did not agree on zlib or the result
    // is longer, and the given value becomes the label.
    const json forced = FaultOf(faults, "compressedType");
    const bool forceType = forced.is_string();
    if ((zlibOn || forceType) && !plain.empty()) {
        uLongf cap = compressBound(plain.size());
        std::vector<unsigned char> z(cap);
        if (compress(z.data(), &cap, plain.data(), plain.size()) == Z_OK &&
            (cap < plain.size() || forceType)) {
            // compress has set cap to the real compressed length, so the unused rest of the
            // worst-case buffer is cut off before sending.
            z.resize(cap);
            t.data = std::move(z);
            t.reply["compressedType"] = forceType ? forced.get<std::string>() : "1";
            return;
        }
    }
    t.data = std::move(plain);
}

// Changes an answer that is already built, so a fault overrides what the normal path put in; with
// several faults the later one wins. Kinds that use "key" or "value" need that member present. A
// kind not listed here has no effect.
void ApplyFault(Transfer& t, const json& f, const std::string& servedPath, uint64_t size,
                long blockSize, long id) {
    const std::string kind = f.value("kind", "");
    if (kind == "set")
        t.reply[f["key"].get<std::string>()] = f["value"];
    else if (kind == "remove")
        t.reply.erase(f["key"].get<std::string>());
    else if (kind == "md5")
        t.reply["md5"] = std::string(32, '0');
    else if (kind == "size")
        t.data.resize(f["value"].get<size_t>(), 'x');
    else if (kind == "duplicate")
        t.duplicate = true;
    else if (kind == "noReply")
        t.noReply = true;
    else if (kind == "delay")
        t.delayMs = f["value"].get<int>();
    else if (kind == "hold")
        t.hold = f["value"].get<std::string>();
    else if (kind == "close")
        t.close = true;
    else if (kind == "blocks")
        t.reply["blocks"] = f["value"];
    else if (kind == "truncate" && !servedPath.empty()) {
        // Keeps blocks 0 to id: with size 12 and blockSize 5, id 1 leaves 10 bytes. The min stops
        // the last block from lengthening the file, as id 2 would give 15. The file on disk is
        // really cut, so later requests see the shorter one.
        const uint64_t keep = std::min<uint64_t>(size, static_cast<uint64_t>(id + 1) * blockSize);
        if (::truncate(servedPath.c_str(), static_cast<off_t>(keep)) != 0)
            Event({{"ev", "truncate_failed"}});
    }
}

// A held reply waits for the test's release of its name (event "held").
void WaitForRelease(int conn, const std::string& name) {
    // The event and the check share one lock, so a release sent on seeing "held" cannot slip in
    // between. Released names are kept, so a later hold under the same name passes at once. After
    // the time limit the function returns all the same and the caller carries on.
    std::unique_lock<std::mutex> lock(g.mutex);
    g.events.push_back({{"ev", "held"}, {"conn", conn}, {"name", name}});
    g.holdCv.wait_for(lock, std::chrono::seconds(120), [&] { return g.released.count(name) != 0; });
}

// Answers one transfer request; false when the request is none of them.
bool FileTransfer(const std::string& text, const std::vector<unsigned char>& body, Transfer& t) {
    // A copy of the settings, so that file access and hashing run without the lock. The "open" and
    // "up" tables are changed in g.files itself, since changes to this copy would be lost to later
    // requests.
    json files;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        files = g.files;
    }
    if (files.is_null())
        return false;
    // Parsed without exceptions: text that is not JSON, or not an object, returns false and so
    // gets the automatic answer.
    json req = json::parse(text, nullptr, false);
    if (!req.is_object())
        return false;
    const std::string request = Text(req, "request");
    const std::string fileID = Text(req, "fileID");
    const long blockSize = files.value("blockSize", 5242880L);
    // Only the lowest bit counts: "1" and "3" offer zlib, "0" and "2" do not.
    const bool offerZlib = (std::atoi(files.value("compressedOption", std::string("1")).c_str()) & 1) != 0;
    t.reply = {{"request", request}, {"fileID", fileID}};
    t.delayMs = files.value("delayMs", 0);
    if (request == "downloadFile" || request == "downloadBlock") {
        std::string fullPath = Text(req, "fullPath");
        if (files.value("drivePaths", false)) {
            // A drive-style remote path ("C:\\folder\\name"): the drive is
            // the root, backslashes separate.
            std::replace(fullPath.begin(), fullPath.end(), '\\', '/');
            // After the slashes are turned, "C:/a/b" loses its first two characters and "/a/b" is
            // resolved below the root.
            if (fullPath.size() >= 2 && fullPath[1] == ':' && std::isalpha(static_cast<unsigned char>(fullPath[0])))
                fullPath.erase(0, 2);
        }
        const std::string path = Resolve(files.value("root", std::string()), fullPath);
        json state;
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            // Only "downloadFile" settles the path and the zlib choice; "downloadBlock" finds both
            // again by fileID. Zlib needs this peer's offer and a "1" from the client. A repeated
            // "downloadFile" replaces the entry.
            if (request == "downloadFile") {
                g.files["open"][fileID] = {{"path", path},
                                           {"zlib", offerZlib && Text(req, "compressedOption") == "1"}};
            }
            state = g.files["open"].value(fileID, json());
        }
        const std::string served = state.is_object() ? state.value("path", std::string()) : "";
        struct stat st {};
        // Covers a refused path, an unknown fileID and a missing file alike. The error counts as
        // an answer, so true is returned, and since no faults have been taken yet a counted fault
        // is not used up by it.
        if (served.empty() || ::stat(served.c_str(), &st) != 0) {
            t.reply["error"] = "file not found";
            return true;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const bool zlibOn = state.value("zlib", false);
        if (request == "downloadFile") {
            json faults = TakeFaults(request, 0);
            t.reply["createDate"] = std::to_string(FileTime(st.st_ctim));
            t.reply["modifyDate"] = std::to_string(FileTime(st.st_mtim));
            t.reply["accessDate"] = std::to_string(FileTime(st.st_atim));
            t.reply["fileSize"] = std::to_string(size);
            t.reply["blockSize"] = std::to_string(blockSize);
            t.reply["compressedOption"] = files.value("compressedOption", std::string("1"));
            t.reply["blocks"] = BlockList(served, st, blockSize);
            // The first block rides along in this reply only if the client asked for block 0, the
            // setting allows it and the file has bytes; otherwise the client gets the block list
            // without data.
            if (Text(req, "blockID") == "0" && files.value("firstBlock", true) && size > 0)
                AttachBlock(t, served, size, blockSize, 0, zlibOn, faults);
            for (const auto& f : faults)
                ApplyFault(t, f, served, size, blockSize, 0);
            return true;
        }
        // The file is looked at anew for each block, so a file that was cut or grew between two
        // requests is served as it is now.
        const long id = std::atol(Text(req, "blockID").c_str());
        json faults = TakeFaults(request, id);
        AttachBlock(t, served, size, blockSize, id, zlibOn, faults);
        for (const auto& f : faults)
            ApplyFault(t, f, served, size, blockSize, id);
        return true;
    }
    if (request == "uploadFile" || request == "uploadBlock") {
        json faults = TakeFaults(request, std::atol(Text(req, "blockID").c_str()));
        std::string sinkPath;
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            if (request == "uploadFile") {
                std::string name = Text(req, "fileName");
                // The name must stay a single entry inside the sink folder. One that is empty,
                // contains a slash or is "." or ".." is replaced by a name made from the fileID.
                if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                    name = "upload-" + fileID;
                const std::string target = files.value("sink", std::string()) + "/" + name;
                const std::string staging = files.value("staging", std::string());
                if (staging.empty()) {
                    g.files["up"][fileID] = target;
                } else {
                    // A resent "uploadFile" starts the same part file again.
                    auto it = g.staged.find(fileID);
                    if (it == g.staged.end())
                        it = g.staged.emplace(fileID, Peer::Staged{staging + "/" +
                                                                       std::to_string(++g.stagedCount) + ".part",
                                                                   target}).first;
                    g.files["up"][fileID] = it->second.part;
                }
            }
            // For "uploadBlock" this lookup is the only link to the file, so an id never
            // announced, or already closed or cancelled, ends in "unknown file".
            sinkPath = g.files["up"].value(fileID, std::string());
        }
        if (sinkPath.empty()) {
            t.reply["error"] = "unknown file";
            return true;
        }
        if (request == "uploadFile") {
            // Created or emptied here, even when no data comes along, so an empty upload still
            // leaves a file and a restarted one keeps no old bytes.
            int fd = ::open(sinkPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0)
                ::close(fd);
            Event({{"ev", "uploadFile"}, {"fileID", fileID}, {"type", Text(req, "type")},
                   {"attribute", req.contains("attribute") ? Text(req, "attribute") : "<none>"},
                   {"hasMd5", req.contains("md5")}, {"dataLen", body.size()}});
            t.reply["compressedOption"] = files.value("compressedOption", std::string("1"));
        }
        // Data may arrive with "uploadFile" itself, as its first block, or with "uploadBlock". A
        // request without data writes nothing, records no "block" event and gets no blockID back.
        if (!body.empty()) {
            const long id = std::atol(Text(req, "blockID").c_str());
            const bool compressed = (std::atoi(Text(req, "compressedType").c_str()) & 1) != 0;
            std::vector<unsigned char> inflated;
            if (compressed) {
                // One block is the most that may come out. Data that is damaged or inflates to
                // more than blockSize leaves cap at 0 and is treated as an empty block.
                uLongf cap = static_cast<uLongf>(blockSize);
                inflated.assign(cap, 0);
                if (uncompress(inflated.data(), &cap, body.data(), body.size()) != Z_OK)
                    cap = 0;
                inflated.resize(cap);
            }
            const std::vector<unsigned char>& plain = compressed ? inflated : body;
            const std::string md5 = Md5Hex(plain.data(), plain.size());
            // Compared over the inflated bytes. A request without "md5" counts as matching. The
            // result goes only into the event; the block is written either way, and the test
            // judges it.
            const bool md5ok = !req.contains("md5") || Text(req, "md5") == md5;
            // Opened without O_CREAT, so a late block cannot bring back a file that was removed
            // meanwhile.
            int fd = ::open(sinkPath.c_str(), O_WRONLY);
            if (fd >= 0) {
                // The offset comes from the block id, so blocks may arrive in any order or more
                // than once: with blocks of 5242880 bytes, id 2 is written at 10485760.
                if (::pwrite(fd, plain.data(), plain.size(),
                             static_cast<off_t>(id) * static_cast<off_t>(blockSize)) < 0)
                    Event({{"ev", "write_failed"}});
                ::close(fd);
            }
            Event({{"ev", "block"}, {"request", request}, {"fileID", fileID}, {"blockID", id},
                   {"len", body.size()}, {"plainLen", plain.size()}, {"compressed", compressed},
                   {"md5ok", md5ok}});
            // With "ackBlock0" off, the answer to "uploadFile" does not say that the data sent
            // with it was taken. The MD5 is returned only for "uploadBlock".
            if (request == "uploadBlock" || files.value("ackBlock0", true)) {
                t.reply["blockID"] = std::to_string(id);
                if (request == "uploadBlock")
                    t.reply["md5"] = md5;
            }
        }
        for (const auto& f : faults)
            ApplyFault(t, f, std::string(), 0, blockSize, 0);
        return true;
    }
    return false;
}

// Needs frame between 1 and 65535, which Serve makes sure of. JSON and data are cut up separately
// and never share a frame: 200 bytes of JSON and 70000 of data at 65535 make 1 + 1 + 2 = 4 frames.
// An empty data part adds none.
std::vector<unsigned char> BuildTransferReply(const Transfer& t, size_t frame) {
    const std::string text = t.reply.dump();
    std::vector<unsigned char> header;
    PutLe32(header, static_cast<uint32_t>(text.size()));
    PutLe32(header, static_cast<uint32_t>(t.data.size()));
    std::vector<unsigned char> out;
    const size_t frames =
        1 + (text.size() + frame - 1) / frame + (t.data.size() + frame - 1) / frame;
    out.reserve(header.size() + text.size() + t.data.size() + 4 * frames);
    AddFrame(out, 49, header);
    // Each frame's header, then its bytes straight from the source: no copy
    // of a whole block per frame.
    auto chunks = [&](const unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; i += frame) {
            const size_t len = std::min(n - i, frame);
            PutLe32(out, (static_cast<uint32_t>(len) << 16) | 49u);
            out.insert(out.end(), p + i, p + i + len);
        }
    };
    chunks(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    chunks(t.data.data(), t.data.size());
    return out;
}

// Runs one connection from accept to close on its own thread and owns fd. The first frame is the
// handshake; after it, pings are answered and type 49 frames are gathered into a request. An
// answer is a scripted reply, else a file transfer, else the default mode. It is sent before the
// next frame is read, so a delay or hold also keeps back everything behind it on this connection.
void Serve(int fd) {
    SSL* ssl = nullptr;
    long id;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        id = ++g.connections;
        // Entered before the TLS handshake, so "closeAll" also reaches a connection that is still
        // negotiating.
        g.fds.insert(fd);
    }
    if (g_ctx) {
        ssl = SSL_new(g_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
            Event({{"ev", "tls_failed"}, {"conn", id}});
            SSL_free(ssl);
            ::close(fd);
            return;
        }
    }
    Event({{"ev", "connected"}, {"conn", id}});
    Stream s(fd, ssl);
    // The length field has 16 bits, so this size takes any payload and the reads into it need no
    // further check.
    std::vector<unsigned char> buf(65536);
    bool handshaken = false;
    // Set once a request is deliberately left unanswered and not cleared again, so each later
    // request on this connection is counted as an overlap.
    bool held = false;
    // Request intake.
    bool inRequest = false;
    uint32_t wantJson = 0, wantData = 0;
    std::string jsonText;
    uint64_t gotData = 0;
    std::vector<unsigned char> body;
    json frames = json::array();
    long frameCount = 0;
    bool closed = false;
    while (!closed) {
        unsigned char hdr[4];
        if (!s.ReadExact(hdr, 4))
            break;
        const uint32_t h = Le32(hdr);
        const int type = h & 0xff;
        const uint32_t len = h >> 16;
        // Checked between frame header and payload: the payload stays unread in the socket, so the
        // sender blocks once the buffers are full. The handshake is exempt. "closeAll" does not
        // wake this wait; only "stall" with "on" false does.
        if (handshaken && type == 49) {
            std::unique_lock<std::mutex> lock(g.mutex);
            if (g.stalled) {
                g.events.push_back({{"ev", "stalled"}, {"conn", id}});
                g.stallCv.wait(lock, [] { return !g.stalled; });
            }
        }
        if (!s.ReadExact(buf.data(), len))
            break;
        if (!handshaken) {
            // Set before the answer is chosen, so with "none" the later frames are still handled
            // as pings and requests and not taken for another handshake.
            handshaken = true;
            json answer;
            {
                std::lock_guard<std::mutex> lock(g.mutex);
                ++g.handshakes;
                answer = g.handshake;
            }
            Event({{"ev", "handshake"}, {"conn", id}, {"type", type}, {"size", len},
                   {"hex", Hex(buf.data(), len)}});
            if (answer.value("none", false))
                continue;
            const size_t size = answer.value("size", 1560);
            std::vector<unsigned char> body(size, 0);
            const int msgType = answer.value("type", 34);
            // The body length counts what follows the 4-byte message header: size 1560 gives 1556,
            // written as 06 14, and type 34 is written as 00 22. The result goes into the first
            // byte after it. A size below 5 has no room for these fields and is sent as zeros.
            if (size >= 5) {
                body[0] = static_cast<unsigned char>(msgType >> 8);
                body[1] = static_cast<unsigned char>(msgType & 0xff);
                body[2] = static_cast<unsigned char>(((size - 4) >> 8) & 0xff);
                body[3] = static_cast<unsigned char>((size - 4) & 0xff);
                body[4] = static_cast<unsigned char>(answer.value("result", 0));
            }
            std::vector<unsigned char> out;
            AddFrame(out, 32, body);
            if (!s.WriteAll(out.data(), out.size()))
                break;
            continue;
        }
        if (type == 37) {
            std::string mode;
            int delay;
            {
                std::lock_guard<std::mutex> lock(g.mutex);
                ++g.pings;
                mode = g.pingMode;
                delay = g.pingDelayMs;
            }
            json e = {{"ev", "ping"}, {"conn", id}, {"size", len}};
            // The fields are read only when all 16 bytes are there; a shorter ping is still
            // recorded and answered, just without them.
            if (len >= 16) {
                e["command"] = buf[2] | (buf[3] << 8);
                e["sent"] = Le32(buf.data() + 4);
                e["rtt"] = Le32(buf.data() + 12);
            }
            Event(e);
            if (mode == "drop")
                continue;
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            std::vector<unsigned char> body(buf.begin(), buf.begin() + len);
            // Changes only the low command byte; the rest of the payload goes back as received, so
            // the client meets an answer that differs in this field alone.
            if (mode == "wrong" && body.size() >= 4)
                body[2] = 2;
            std::vector<unsigned char> out;
            AddFrame(out, 38, body);
            if (!s.WriteAll(out.data(), out.size()))
                break;
            continue;
        }
        // The payload has been read by now, so skipping the frame leaves the stream at the next
        // frame header.
        if (type != 49) {
            std::lock_guard<std::mutex> lock(g.mutex);
            ++g.unknown;
            g.events.push_back({{"ev", "unknown"}, {"conn", id}, {"type", type}, {"size", len}});
            continue;
        }
        if (!inRequest) {
            if (held) {
                std::lock_guard<std::mutex> lock(g.mutex);
                ++g.overlaps;
                g.events.push_back({{"ev", "overlap"}, {"conn", id}});
            }
            // The frame is skipped and no request is begun, so the next type 49 frame is again
            // tried as a header.
            if (len != 8) {
                Event({{"ev", "bad_header"}, {"conn", id}, {"size", len}});
                continue;
            }
            inRequest = true;
            wantJson = Le32(buf.data());
            wantData = Le32(buf.data() + 4);
            jsonText.clear();
            gotData = 0;
            body.clear();
            // wantData is only what the sender announces, so the memory set aside up front stops
            // at 64 MiB; a larger body still grows as its bytes arrive.
            body.reserve(std::min<uint32_t>(wantData, 64u << 20));
            frames = json::array({len});
            frameCount = 1;
        } else {
            // Lengths are kept for the first 64 frames while frameCount goes on counting; beyond
            // 64 the event carries the count without the list, which keeps events of large uploads
            // small.
            if (frameCount < 64)
                frames.push_back(len);
            ++frameCount;
            // A frame belongs whole to one part: until the JSON is complete each frame goes to it,
            // so the data must start in a frame of its own.
            if (jsonText.size() < wantJson)
                jsonText.append(reinterpret_cast<char*>(buf.data()), len);
            else {
                gotData += len;
                body.insert(body.end(), buf.begin(), buf.begin() + len);
            }
        }
        // Also reached right after the header frame, so a request that announces 0 and 0 is
        // complete at once.
        if (jsonText.size() < wantJson || gotData < wantData)
            continue;
        inRequest = false;
        json script;
        std::string mode;
        long seq;
        {
            // Number, scripted reply and event are settled under one lock, so with several
            // connections the order of the "request" events matches the order in which replies
            // were handed out.
            std::lock_guard<std::mutex> lock(g.mutex);
            seq = ++g.requests;
            g.requestBytes += static_cast<long long>(wantJson) + wantData;
            if (!g.replies.empty()) {
                script = g.replies.front();
                g.replies.pop_front();
            }
            mode = g.defaultMode;
            json e = {{"ev", "request"}, {"conn", id}, {"json", jsonText}, {"jsonLen", wantJson},
                      {"dataLen", wantData}, {"frameCount", frameCount}};
            if (frameCount <= 64)
                e["frames"] = frames;
            g.events.push_back(e);
        }
        Transfer transfer;
        bool transferred = false;
        // A scripted reply goes before the file service, and the modes "hold" and "close" switch
        // the file service off too.
        if (script.is_null() && mode == "reply") {
            try {
                transferred = FileTransfer(jsonText, body, transfer);
            } catch (const std::exception& e) {
                // Settings or request members of an unexpected type make the JSON library throw.
                // That is recorded, and the request then gets the automatic answer instead of
                // ending the process.
                Event({{"ev", "transfer_error"}, {"what", e.what()}});
            }
        }
        if (transferred) {
            if (transfer.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(transfer.delayMs));
            if (!transfer.hold.empty())
                WaitForRelease(id, transfer.hold);
            if (transfer.noReply) {
                held = true;
                continue;
            }
            size_t frame;
            {
                std::lock_guard<std::mutex> lock(g.mutex);
                frame = g.files.value("frame", 65535UL);
            }
            // The length field cannot hold more than 65535, and a frame size of 0 would divide by
            // zero when the frames are counted.
            frame = std::max<size_t>(1, std::min<size_t>(frame, 65535));
            auto out = BuildTransferReply(transfer, frame);
            if (transfer.close) {
                // Half of the finished bytes go out, so the client has been told the full lengths
                // when the connection ends.
                s.WriteAll(out.data(), out.size() / 2);
                closed = true;
                break;
            }
            if (!s.WriteAll(out.data(), out.size()))
                break;
            if (transfer.duplicate && !s.WriteAll(out.data(), out.size()))
                break;
            continue;
        }
        if (script.is_null()) {
            if (mode == "hold") {
                held = true;
                continue;
            }
            if (mode == "close")
                break;
            auto out = AutoReply(seq);
            if (!s.WriteAll(out.data(), out.size()))
                break;
            continue;
        }
        // A script is worked through in a fixed order: delay, named hold, "hold" for good, "close"
        // without an answer, and only then the frames.
        if (script.value("delayMs", 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script["delayMs"].get<int>()));
        if (script.contains("holdUntil"))
            WaitForRelease(id, script["holdUntil"].get<std::string>());
        if (script.value("hold", false)) {
            held = true;
            continue;
        }
        if (script.value("close", false))
            break;
        auto out = BuildReply(script);
        const long closeAt = script.value("closeAt", -1L);
        // Sends just the first closeAt bytes and closes; 0 closes without a byte. A value at or
        // past the end of the reply sends it whole and keeps the connection open.
        if (closeAt >= 0 && static_cast<size_t>(closeAt) < out.size()) {
            s.WriteAll(out.data(), static_cast<size_t>(closeAt));
            closed = true;
            break;
        }
        if (!s.WriteAll(out.data(), out.size()))
            break;
    }
    Event({{"ev", "closed"}, {"conn", id}});
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        // Must come before the close: the system may give the same number to a new socket at once,
        // and "closeAll" would then hit the wrong one.
        g.fds.erase(fd);
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Carries out one command with g.mutex held throughout, so a command takes effect as a whole
// between two steps of the connection threads. Branches that do not return their own answer end in
// the common "ok".
json Control(const json& c) {
    const std::string cmd = c.value("cmd", "");
    std::lock_guard<std::mutex> lock(g.mutex);
    if (cmd == "handshake") {
        g.handshake = c;
    } else if (cmd == "ping") {
        g.pingMode = c.value("mode", "echo");
        g.pingDelayMs = c.value("delayMs", 0);
    } else if (cmd == "reply") {
        g.replies.push_back(c);
    } else if (cmd == "default") {
        g.defaultMode = c.value("mode", "reply");
    } else if (cmd == "events") {
        // Returns the complete list each time and does not clear it, so a test can ask repeatedly
        // and count from the start.
        return {{"events", g.events}};
    } else if (cmd == "counters") {
        return {{"connections", g.connections}, {"handshakes", g.handshakes},
                {"requests", g.requests},       {"pings", g.pings},
                {"overlaps", g.overlaps},       {"unknown", g.unknown},
                {"requestBytes", g.requestBytes}};
    } else if (cmd == "files") {
        // New settings must not break transfers that are under way, so both tables are set aside,
        // put back after the merge, and start as empty objects the first time.
        json open = g.files.is_object() ? g.files.value("open", json::object()) : json::object();
        json up = g.files.is_object() ? g.files.value("up", json::object()) : json::object();
        if (!g.files.is_object())
            g.files = json::object();
        for (auto it = c.begin(); it != c.end(); ++it)
            if (it.key() != "cmd")
                g.files[it.key()] = it.value();
        g.files["open"] = open;
        g.files["up"] = up;
    } else if (cmd == "closeFile" || cmd == "cancelFile") {
        const std::string fileID = c.value("fileID", std::string());
        // The file is done with either way: later requests for it fail.
        for (const char* table : {"open", "up"})
            if (g.files.is_object() && g.files.contains(table) && g.files[table].is_object())
                g.files[table].erase(fileID);
        // An upload made without staging has no entry here; it is already in the sink, so the
        // command only records the event and reports "staged" false.
        auto it = g.staged.find(fileID);
        if (it == g.staged.end()) {
            g.events.push_back({{"ev", cmd}, {"fileID", fileID}, {"staged", false}});
            return {{"ok", true}, {"staged", false}};
        }
        bool done;
        if (cmd == "closeFile")
            done = ::rename(it->second.part.c_str(), it->second.target.c_str()) == 0;
        else
            done = ::unlink(it->second.part.c_str()) == 0;
        g.events.push_back({{"ev", cmd}, {"fileID", fileID}, {"staged", true}, {"done", done}});
        // The entry goes even if the rename or unlink failed; "done" tells the test how it went.
        g.staged.erase(it);
        return {{"ok", true}, {"staged", true}, {"done", done}};
    } else if (cmd == "sessionEnded") {
        json dropped = json::array();
        // Only staged uploads are dropped. Their "up" entries go as well, so later blocks for them
        // are answered with "unknown file"; downloads in "open" stay.
        for (const auto& [fileID, st] : g.staged) {
            ::unlink(st.part.c_str());
            if (g.files.is_object() && g.files.contains("up") && g.files["up"].is_object())
                g.files["up"].erase(fileID);
            dropped.push_back(fileID);
        }
        g.staged.clear();
        g.events.push_back({{"ev", "sessionEnded"}, {"dropped", dropped}});
        return {{"ok", true}, {"dropped", dropped}};
    } else if (cmd == "fault") {
        g.faults.push_back(c);
    } else if (cmd == "release") {
        g.released.insert(c.value("name", std::string()));
        g.holdCv.notify_all();
    } else if (cmd == "stall") {
        g.stalled = c.value("on", false);
        g.stallCv.notify_all();
    } else if (cmd == "rcvbuf") {
        g.rcvbuf = c.value("bytes", 0);
    } else if (cmd == "closeAll") {
        // Shut down, not closed: this wakes threads blocked in a read, and each then leaves its
        // loop and closes its own descriptor.
        for (int fd : g.fds)
            ::shutdown(fd, SHUT_RDWR);
    } else {
        return {{"ok", false}, {"error", "unknown command"}};
    }
    return {{"ok", true}};
}

// Reads byte by byte up to a newline and answers each line with one line. Bad JSON or a member of
// the wrong type is answered with "ok" false and the connection goes on. A last line without a
// newline is not carried out.
void ServeControl(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        json reply;
        try {
            reply = Control(json::parse(line));
        } catch (const std::exception& e) {
            reply = {{"ok", false}, {"error", e.what()}};
        }
        line.clear();
        const std::string out = reply.dump() + "\n";
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            break;
    }
    ::close(fd);
}

// Listens on the loopback address only. The port in the zeroed address is 0, so the system picks a
// free one, which getsockname then reports; parallel test runs do not collide. Returns -1 when
// bind or listen fails.
int Listen(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
        return -1;
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    // SSL_write has no flag against SIGPIPE, and a client that drops the connection mid-reply
    // would otherwise end the whole process.
    signal(SIGPIPE, SIG_IGN);
    std::string cert, key;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cert" && i + 1 < argc)
            cert = argv[++i];
        else if (a == "--key" && i + 1 < argc)
            key = argv[++i];
        else if (a == "--plain")
            plain = true;
    }
    if (!plain) {
        g_ctx = SSL_CTX_new(TLS_server_method());
        // Without --cert and --key this fails as well, as TLS is on unless --plain is given. Exit
        // code 2 means certificate or key, 3 means a port could not be opened.
        if (SSL_CTX_use_certificate_chain_file(g_ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(g_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "ftc_peer: cannot load certificate or key\n");
            return 2;
        }
    }
    int port = 0, controlPort = 0;
    const int lfd = Listen(&port);
    const int cfd = Listen(&controlPort);
    if (lfd < 0 || cfd < 0)
        return 3;
    std::printf("PORT %d\nCONTROL %d\n", port, controlPort);
    // Output to a pipe is buffered, and since main never returns, a test reading the port numbers
    // would wait for them forever.
    std::fflush(stdout);
    // Control connections are accepted on a thread of their own, so commands get through however
    // busy the FTC side is. Both accept loops run without end, so the detached threads can rely on
    // the globals.
    std::thread([cfd] {
        for (;;) {
            int fd = ::accept(cfd, nullptr, nullptr);
            if (fd >= 0)
                std::thread(ServeControl, fd).detach();
        }
    }).detach();
    for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rcvbuf;
        {
            // Read at each accept, so a changed "rcvbuf" affects new connections only.
            std::lock_guard<std::mutex> lock(g.mutex);
            rcvbuf = g.rcvbuf;
        }
        if (rcvbuf > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        std::thread(Serve, fd).detach();
    }
}
