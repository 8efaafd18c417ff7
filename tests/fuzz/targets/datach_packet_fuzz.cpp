// Data-channel packets from the remote computer. The first byte picks the
// mode; the rest is cut into 1460-byte packets (the last one zero-padded).
// Mode 0 drives the pure readers: the checksum, both info forms, the packet
// count of the size read, names on disk and the missing set. Mode 1 runs up
// to 16 packets through a real processor with a null sink; it traps on a
// result outside -6 .. 4, on anything written outside the processor's own
// receive folder (a planted entry named like a package included), on more
// files or items than the packets or the caps allow, and on a receive
// folder left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ftc/DataChannelProcesser.h"
#include "ftc/DataPacketFormat.h"

namespace {

class NullSink : public IDataChannelSink {
public:
    int Send(const DATAPACKET&) override { return 0; }
};

std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// The planted entry in the runtime folder: a package named "bus" must
// never replace or remove it.
constexpr char kPlanted[] = "bus";
constexpr char kPlantedContent[] = "planted";

struct Folders {
    std::string parent;
    std::string run;
    Folders() {
        char name[] = "/tmp/datach_fuzz.XXXXXX";
        if (!::mkdtemp(name))
            std::abort();
        parent = name;
        run = parent + "/run";
        ::mkdir(run.c_str(), 0700);
        const std::string planted = run + "/" + kPlanted;
        FILE* f = std::fopen(planted.c_str(), "w");
        if (!f)
            std::abort();
        std::fputs(kPlantedContent, f);
        std::fclose(f);
    }
};

bool PlantedIntact(const std::string& run) {
    char buffer[32] = {};
    FILE* f = std::fopen((run + "/" + kPlanted).c_str(), "r");
    if (!f)
        return false;
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    return std::string(buffer, n) == kPlantedContent;
}

Folders& Dirs() {
    static Folders folders;
    return folders;
}

void Readers(const DATAPACKET& p) {
    (void)datach::CalcChecksum(p);
    datach::FileInfo info;
    if (datach::ParseBinaryInfo(p, info) == datach::InfoResult::Ok) {
        const uint32_t total = datach::TotalForSize(info.size);
        if (total && datach::ChunkLength(info.size, total) > datach::kChunk)
            __builtin_trap();
        if (!datach::IsSafeComponent(datach::DiskName(info.name, p.id)))
            __builtin_trap();
    }
    datach::FileInfo json;
    if (datach::ParseJsonInfo(p, json) == datach::InfoResult::Ok) {
        if (json.name.empty() || json.size > 0xffffffffull)
            __builtin_trap();
        if (!datach::IsSafeComponent(datach::DiskName(json.name, p.id)))
            __builtin_trap();
    }
    // The missing set driven by the header's index and total.
    datach::MissingSet m;
    const uint32_t a = p.packetIndex;
    const uint32_t b = p.totalPackets;
    m.AddRange(a < b ? a : b, a < b ? b : a);
    m.Remove(p.id);
    m.AddRange(p.id, p.id);
    const uint32_t lo = a < b ? a : b;
    const uint32_t hi = a < b ? b : a;
    const bool inside = p.id >= lo && p.id <= hi;
    if (m.Count() != static_cast<uint64_t>(hi) - lo + 1 + (inside ? 0 : 1) || !m.Contains(p.id))
        __builtin_trap();
    (void)m.ToText(64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    const int mode = selector & 1;
    ++data;
    --size;
    std::vector<DATAPACKET> packets;
    for (size_t at = 0; at < size && packets.size() < 16; at += kDataPacketSize) {
        DATAPACKET p;
        std::memset(&p, 0, sizeof p);
        const size_t n = size - at < sizeof p ? size - at : sizeof p;
        std::memcpy(&p, data + at, n);
        packets.push_back(p);
    }
    if (mode == 0) {
        for (const auto& p : packets)
            Readers(p);
        return 0;
    }
    Folders& dirs = Dirs();
    auto sink = std::make_shared<NullSink>();
    {
        DataChannelProcesser proc(sink, dirs.run);
        proc.SetJsonInfo((selector & 2) != 0);
        for (auto& p : packets) {
            std::string name;
            const int r = proc.RecvHandler(p, name);
            if (r < -6 || r > 4)
                __builtin_trap();
            if (r == 1 && !datach::IsSafeComponent(name))
                __builtin_trap();
        }
        // Each packet leaves at most one file: a temporary or a final one,
        // all inside the processor's folder.
        if (List(proc.GetRecvFolder()).size() > packets.size())
            __builtin_trap();
        if (List(dirs.run).size() != 2 || !PlantedIntact(dirs.run))
            __builtin_trap();
    }
    // The processor's folder went with it; the planted entry stays.
    if (List(dirs.parent).size() != 1 || List(dirs.run).size() != 1 || !PlantedIntact(dirs.run))
        __builtin_trap();
    return 0;
}
