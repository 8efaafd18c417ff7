/*
 * Builds the byte strings and JSON steps with which a test has an agent flood the program, posts
 * those steps to the agent, and measures what the program holds meanwhile. The byte builders feed
 * Hex, since a step carries its payloads as hex text inside JSON. A Sampler takes its baseline
 * when constructed, During raises the maxima while the step runs on a worker thread, and Result
 * gives the differences. It must therefore be constructed just before the work it measures, and
 * During belongs on the GUI thread, whose events it serves.
 */
#include "FloodSupport.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QApplication>
#include <QJsonDocument>
#include <atomic>
#include <sstream>
#include <thread>

#include "GuiHeartbeat.h"
#include "LiveObjects.h"
#include "ProcessSample.h"
#include "ServeEvents.h"
#include "TestSupport.h"
#include "common/Logger.h"

namespace flood {

// Low byte first: 0x1234 becomes the bytes 34 12.
std::string Le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned: where char is signed, a byte such as 0xFF would turn negative and index
    // before the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string Command(uint16_t type, uint32_t param1, uint32_t param2, const std::string& data,
                    size_t length) {
    // The four fields take 2 + 2 + 4 + 4 = 12 bytes, so 52 data bytes fill the record to 64;
    // longer data is cut.
    std::string body = Le16(0) + Le16(type) + Le32(param1) + Le32(param2) + data.substr(0, 52);
    body.resize(std::max<size_t>(body.size(), 64), '\0');
    // Runs after the padding to 64, so a length of 10 leaves the type, param1 and only half of
    // param2, while 200 adds 136 zero bytes.
    body.resize(length, '\0');
    return body;
}

std::string DataRecord(uint16_t link, uint8_t format, int16_t status, uint32_t id,
                       uint32_t total, uint32_t index, const std::string& payload, size_t size) {
    std::string p(24, '\0');
    // Each replace swaps in as many bytes as it takes out, which keeps the later offsets of the
    // 24-byte header valid.
    p.replace(2, 2, Le16(link));
    p[4] = static_cast<char>(format);
    // The cast keeps the two's complement bits: status -2 is sent as FE FF.
    p.replace(6, 2, Le16(static_cast<uint16_t>(status)));
    p.replace(8, 4, Le32(id));
    p.replace(12, 4, Le32(total));
    p.replace(16, 4, Le32(index));
    // Header and payload together, at most 1460: a payload of 1436 bytes just reaches it, and a
    // longer one is still appended but not counted.
    const size_t length = std::min<size_t>(24 + payload.size(), 1460);
    p.replace(20, 2, Le16(static_cast<uint16_t>(length)));
    p += payload;
    uint8_t sum = 0;
    // Starts at 1 because byte 0 holds the checksum itself, and runs after the length field is
    // written, as that is summed too.
    for (size_t i = 1; i < length && i < p.size(); ++i)
        sum ^= static_cast<uint8_t>(p[i]);
    p[0] = static_cast<char>(sum);
    // Last, so that `size` changes only what is sent: an empty payload with size 4000 still states
    // a length of 24.
    p.resize(size, '\0');
    return p;
}

QJsonObject Frame(int type, const std::string& payload) {
    return QJsonObject{{"op", "frame"}, {"type", type}, {"hex", QString::fromStdString(Hex(payload))}};
}

QJsonObject Records(const std::vector<QJsonObject>& records, double seconds, int count) {
    QJsonArray list;
    for (const auto& r : records)
        list.append(r);
    QJsonObject step{{"op", "flood"}, {"records", list}, {"seconds", seconds}};
    // Left out at zero or below, so the step is then limited by its seconds alone.
    if (count > 0)
        step["count"] = count;
    return step;
}

QJsonObject Packages(uint32_t type, const std::string& payload, double seconds, bool unfinished,
                     size_t fill, uint8_t format) {
    // The file manager's replies (types 0-3 and 254) have a 68-byte header,
    // the session's own packages one of 64.
    const bool reply = type <= 3 || type == 254;
    // QJsonValue has no constructor for unsigned 32-bit numbers, hence the casts to double, which
    // holds them exactly.
    QJsonObject packages{{"type", static_cast<double>(type)},
                         {"format", format},
                         {"header", reply ? 68 : 64},
                         {"payload_hex", QString::fromStdString(Hex(payload))},
                         {"unfinished", unfinished},
                         {"fill", static_cast<double>(fill)},
                         {"byte", 0x41}};
    return QJsonObject{{"op", "flood"}, {"packages", packages}, {"seconds", seconds}};
}

int64_t LogBytes() {
    if (auto logger = GetLogger().Get())
        logger->flush();
    const std::string path = GetLogFilePath();
    const std::string folder = path.substr(0, path.rfind('/'));
    int64_t total = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            struct stat st {};
            if (e->d_name[0] != '.' && ::stat((folder + "/" + e->d_name).c_str(), &st) == 0)
                total += st.st_size;
        }
        ::closedir(dir);
    }
    return total;
}

namespace {

// A sanitizer build: its resident figures are the sanitizer's, and it runs
// the program's own work several times slower.
const bool kSanitized = !testsupport::ResidentIsTheCodesOwn();

// What the row's resident bound is checked on: resident memory, or in a
// sanitizer build the allocator's live bytes.
int64_t HeldKiB(const testsupport::ProcessSample& s, bool peak) {
    // `peak` makes no difference here: the maximum is then the highest of the live values sampled.
    if (kSanitized)
        return testsupport::LiveHeapKiB();
    return peak ? s.peakResidentKiB : s.residentKiB;
}

}  // namespace

int64_t StallLimitMs() { return kSanitized ? 3 * testsupport::kStallLimitMs : testsupport::kStallLimitMs; }
int64_t AnswerLimitMs() { return kSanitized ? 3 * testsupport::kWaitLimitMs : testsupport::kWaitLimitMs; }

Sampler::Sampler() {
    // Made first, so that its own timer and the files it reads the run
    // queues from are not counted as the program's. Its gaps leave out the
    // time the GUI thread, or the X server it waits on, waited for a CPU.
    auto beat = std::make_shared<testsupport::GuiHeartbeat>();
    // Both closures share ownership of the heartbeat, so Result can read it for as long as the
    // sampler lives.
    stall_ = [beat] { return beat->LongestGapMs(); };
    stallText_ = [beat] { return beat->LongestGapText(); };
    beat_ = beat;
    testsupport::StartCountingObjects();
    // Comes before the baseline, so that a peak reached earlier is not counted as growth.
    testsupport::ResetPeakResident();
    const testsupport::ProcessSample s = testsupport::SampleProcess();
    residentKiB0_ = HeldKiB(s, false);
    peakResidentKiB_ = residentKiB0_;
    threads0_ = threadsMax_ = s.threads;
    files0_ = filesMax_ = s.openFiles;
    objects0_ = objectsMax_ = testsupport::ObjectGrowth();
    logBytes0_ = logBytesMax_ = LogBytes();
}

void Sampler::Sample() {
    const testsupport::ProcessSample s = testsupport::SampleProcess();
    peakResidentKiB_ = std::max(peakResidentKiB_, HeldKiB(s, true));
    threadsMax_ = std::max(threadsMax_, s.threads);
    filesMax_ = std::max(filesMax_, s.openFiles);
    objectsMax_ = std::max(objectsMax_, testsupport::ObjectGrowth());
}

void Sampler::During(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    int turns = 0;
    while (!done.load()) {
        testsupport::ServeEventsBriefly();
        // Objects given to deleteLater wait for control to return to their event loop, which this
        // loop does not do; without this they would pile up and count as growth.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (++turns % 8 == 0)
            Sample();
    }
    worker.join();
    // Catches work that ended in fewer than eight turns, which the loop never sampled.
    Sample();
    logBytesMax_ = std::max(logBytesMax_, LogBytes());
}

Measured Sampler::Result() const {
    Measured m;
    // Whole MiB, rounded down: growth of 17,407 KiB gives 16 and still meets a bound of 16. Memory
    // below the baseline counts as zero.
    m.residentMiB = std::max<int64_t>(0, peakResidentKiB_ - residentKiB0_) / 1024;
    m.threads = threadsMax_ - threads0_;
    m.files = filesMax_ - files0_;
    m.objects = objectsMax_ - objects0_;
    m.logKiB = (logBytesMax_ - logBytes0_) / 1024;
    m.stallMs = stall_();
    // The records and bytes stay zero here; the caller fills them in from the agent's answer.
    m.stallText = stallText_();
    return m;
}

QJsonObject AgentStep(int controlPort, const QJsonObject& step, int timeoutSeconds) {
    return AgentStepText(controlPort, QJsonDocument(step).toJson(QJsonDocument::Compact).toStdString(),
                         timeoutSeconds);
}

QJsonObject AgentStepText(int controlPort, std::string stepText, int timeoutSeconds) {
    testsupport::ChildOptions options;
    // The body goes through curl's standard input (@-), as a step of tens of MiB would not fit in
    // an argument list.
    options.stdinData = std::move(stepText);
    // Five seconds beyond curl's own limit, so that curl normally gives up first: 90 s for curl,
    // 95,000 ms for the child.
    options.timeoutMs = (timeoutSeconds + 5) * 1000;
    const testsupport::ChildResult r = testsupport::RunChild(
        {"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", std::to_string(timeoutSeconds),
         "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-",
         "http://127.0.0.1:" + std::to_string(controlPort) + "/step"},
        options);
    // Output that is empty or not JSON gives an empty object, so a caller reading "ok" from it
    // gets false.
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

std::string Describe(const Measured& m) {
    std::ostringstream out;
    out << "resident +" << m.residentMiB << " MiB, threads +" << m.threads << ", files +"
        << m.files << ", objects +" << m.objects << ", log +" << m.logKiB << " KiB, stall "
        << m.stallMs << " ms (" << m.records << " records, " << m.bytes / 1024 << " KiB)";
    // Only a stall worth explaining gets its split.
    if (m.stallMs >= StallLimitMs() / 2)
        out << "; the stall: " << m.stallText;
    return out.str();
}

}  // namespace flood
