#pragma once
// The flood table's tools: records built from the session's wire tables (a
// TLV frame: u32 little-endian header, bits 0-7 the type and 16-31 the
// payload length; a 64-byte command; a 1464-byte data record), the agent's
// flood step run off the GUI thread while this one serves its events and
// samples what the program holds, and the bounds a row asserts.
#include <QJsonArray>
#include <QJsonObject>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "E2ESupport.h"

namespace flood {

std::string Le16(uint16_t v);
std::string Le32(uint32_t v);
std::string Hex(const std::string& bytes);

// A command (TLV 38 from the agent): u16 0, u16 type, u32 param1, u32
// param2 and 52 data bytes (all 0xFF unless given), cut or padded to
// `length`.
std::string Command(uint16_t type, uint32_t param1, uint32_t param2,
                    const std::string& data = std::string(52, '\xff'), size_t length = 64);
// One data record (TLV 40): checksum (XOR of bytes 1 .. length-1), u16 link,
// format, i16 status, u32 id, u32 total, u32 index, u16 length, flags, then
// the payload, zero-padded to 1464 bytes (or to `size`).
std::string DataRecord(uint16_t link, uint8_t format, int16_t status, uint32_t id,
                       uint32_t total, uint32_t index, const std::string& payload,
                       size_t size = 1464);

// A step record of the agent: one frame of `type` carrying `payload`.
QJsonObject Frame(int type, const std::string& payload);
// The agent's flood of these records, in turn, for `seconds` (or `count`).
QJsonObject Records(const std::vector<QJsonObject>& records, double seconds = 2.0,
                    int count = 0);
// The agent's flood of data-channel packages of `type` (packets of
// `format`, a push by default), each a fresh transfer.
QJsonObject Packages(uint32_t type, const std::string& payload, double seconds = 2.0,
                     bool unfinished = false, size_t fill = 0, uint8_t format = 2);

// What a row may make the program keep, on top of what it held before the
// row: resident memory at its peak, threads, open files, QObjects (timers
// among them), log bytes written; and the GUI thread's longest stall (the
// time between two beats of a timer on it, less what it waited for a CPU
// while ready: a machine loaded by others is not the program's stall).
struct Bounds {
    int residentMiB = 16;
    int threads = 4;  // the sampling's own worker among them
    int files = 8;
    int objects = 100;
    int logKiB = 64;
};

// The GUI thread's longest stall a row allows. A sanitizer build runs the
// GUI thread's own work several times slower, so there it allows three
// times the shared limit; the resident bound there is measured on the
// allocator's live bytes (the address sanitizer keeps freed memory in
// quarantine, the thread sanitizer shadow memory for every byte touched, so
// resident memory there says nothing of what the program keeps).
int64_t StallLimitMs();

// How long the session may take to answer after a flood: it first works
// through what the flood left in the socket's buffers (megabytes of small
// packages, each written to and read from a file), which a sanitizer build
// does several times slower; there it is three times the shared wait limit.
int64_t AnswerLimitMs();

// What a row measured, against its bounds.
struct Measured {
    int64_t residentMiB = 0;
    int threads = 0;
    int files = 0;
    int64_t objects = 0;
    int64_t logKiB = 0;
    int64_t stallMs = 0;
    std::string stallText{};  // the stall and how much of it the GUI thread ran
    int64_t records = 0;
    int64_t bytes = 0;
};

// Samples the program while `work` runs on a thread of its own and this
// (the GUI) thread serves its events; `work` returns when its step is done.
// The sample starts from what the program holds when called.
class Sampler {
public:
    Sampler();
    // Runs `work` off this thread, sampling until it returns.
    void During(const std::function<void()>& work);
    Measured Result() const;

private:
    void Sample();
    int64_t residentKiB0_;
    int threads0_, files0_;
    int64_t objects0_, logBytes0_;
    int64_t peakResidentKiB_ = 0;
    int threadsMax_ = 0, filesMax_ = 0;
    int64_t objectsMax_ = 0, logBytesMax_ = 0;
    std::function<int64_t()> stall_;
    std::function<std::string()> stallText_;
    std::shared_ptr<void> beat_;
};

// The log folder's bytes together (a rotation moves them, it does not
// drop them from the sum until the oldest file goes).
int64_t LogBytes();

// One step to an agent's control port, with a time-out long enough for a
// flood (the scene's own Step allows 15 s).
QJsonObject AgentStep(int controlPort, const QJsonObject& step, int timeoutSeconds = 90);
// The same with the step already written as JSON text: a flood's step holds
// its records hex-encoded, tens of MiB of text whose writing must not be
// counted as the program's memory.
QJsonObject AgentStepText(int controlPort, std::string stepText, int timeoutSeconds = 90);

std::string Describe(const Measured& m);

}  // namespace flood
