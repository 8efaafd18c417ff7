// The file manager's outgoing requests: stamped, checksummed and sent at
// once, never while the queue mutex is held.
#include <algorithm>
#include <cstring>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "filemanager/FileManager.h"

uint32_t MakePacketStamp() { return MakeTimeStampId(); }

uint32_t MakePacketStamp(std::chrono::system_clock::time_point now) { return MakeTimeStampId(now); }

// XORs the bytes from index 1 up to `length`, which must already include the header: length 4
// covers bytes 1, 2 and 3. The first byte stays out, and the cap keeps the loop inside the packet.
uint8_t PacketChecksum(const DATAPACKET& packet) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&packet);
    const unsigned length = std::min<unsigned>(packet.length, kDataPacketSize);
    uint8_t sum = 0;
    for (unsigned i = 1; i < length; ++i)
        sum ^= bytes[i];
    return sum;
}

FMPacketQueue::FMPacketQueue(Sender sender) : sender_(std::move(sender)) {}

FMPacketQueue::~FMPacketQueue() { Clear(); }

bool FMPacketQueue::Push(const DATAPACKET* packet) {
    if (!packet)
        return false;
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocked_)
            return false;
        // Entries still waiting are dropped; one equal to the new packet
        // (same command, word, length and payload) keeps it from queueing.
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (!it->sent) {
                it = queue_.erase(it);
                continue;
            }
            const DATAPACKET& q = it->packet;
            const unsigned used = std::min<unsigned>(q.length, kDataPacketPayloadSize);
            if (q.format == packet->format && q.link == packet->link && q.length == packet->length &&
                std::memcmp(q.payload, packet->payload, used) == 0)
                return false;
            ++it;
        }
        // The caller's packet stays as it was; SendEntry fills in the fields of this copy.
        entry.packet = *packet;
    }
    // Called after the lock's scope has closed, because SendEntry takes the same non-recursive
    // mutex.
    SendEntry(entry);
    return true;
}

// True means the sender returned a non-zero code. A refused entry gives false, and so does a send
// that returned 0 or had no sender.
bool FMPacketQueue::SendEntry(Entry& entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (blocked_)
            return false;
    }
    DATAPACKET& p = entry.packet;
    p.link = 0;
    p.status = 0;
    if (p.id == 0)
        p.id = MakePacketStamp();
    // On entry `length` counts the payload alone, from here on the header too. The checksum reads
    // this field, so it is computed last, after the other fields are set.
    p.length = static_cast<uint16_t>(p.length + kDataPacketHeaderSize);
    p.checksum = PacketChecksum(p);
    const int r = sender_ ? sender_(p) : 0;
    entry.sent = true;
    if (r != 0)
        LOG_ERROR("[FM] send of request 0x{:02x} failed: {}", p.format, r);
    return r != 0;
}

// Takes entries off the front up to and including the first that matches the reply; without a
// match the queue ends up empty. Either way the next waiting entry, if there is one, is then sent.
void FMPacketQueue::OnReply(const DATAPACKET* reply) {
    if (!reply)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!queue_.empty()) {
            const DATAPACKET& q = queue_.front().packet;
            const unsigned used = std::min<unsigned>(q.length, kDataPacketPayloadSize);
            // The reply's top bit is ignored, so 0x85 answers a request of format 0x05. A request
            // without payload matches on format alone.
            const bool match = q.format == (reply->format & 0x7f) &&
                               (used == 0 || std::memcmp(q.payload, reply->payload, used) == 0);
            queue_.pop_front();
            if (match)
                break;
        }
    }
    SendNext();
}

void FMPacketQueue::SendNext() {
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty())
            return;
        entry = queue_.front();
        queue_.pop_front();
    }
    SendEntry(entry);
}

void FMPacketQueue::Clear() {
    // Blocked for the whole clearing, not only inside one lock: a request
    // pushed meanwhile is refused, not sent once the lock comes free.
    decltype(queue_) dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A count, not a flag: when two clearings overlap, the first to finish leaves it at 1 and
        // requests stay refused until the second is done.
        ++blocked_;
        dropped.swap(queue_);
    }
    dropped.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    --blocked_;
}

size_t FMPacketQueue::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

