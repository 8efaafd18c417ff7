#pragma once
// Usage-statistics records. A record's owner fills numbered items while an
// activity runs (SetValue, SetText, from any thread) and sends it; Send
// refreshes the record from the application state and from the computer's
// record, formats it as one comma-separated key=value line and hands it to
// the service client, which carries it to the statistics endpoint.
//
// A numeric item that SetValue stores as it is (a status, a code, a time
// stamp) is one atomic word, so writers on different threads never wait for
// each other nor for a line being formatted. The record's mutex guards what
// spans several words: texts, the items that keep running sums (frame
// ticks, means, byte totals, durations), Reset, the refresh and the
// formatting. Send's request runs after it is released.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/ServerRecords.h"

class ZNBService;

// One numeric item stored as a single atomic word. Reads and writes are
// relaxed: an item stands alone, and a line shows each item's latest value.
template <typename T>
class StatItem {
public:
    StatItem(T value = T{}) : value_(value) {}
    StatItem(const StatItem& other) : value_(other.Get()) {}
    StatItem& operator=(const StatItem& other) {
        value_.store(other.Get(), std::memory_order_relaxed);
        return *this;
    }
    StatItem& operator=(T value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return Get(); }
    T Get() const { return value_.load(std::memory_order_relaxed); }
    void Add(T delta) { value_.fetch_add(delta, std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

// A plain item's current value, kept in its record's slot for the item,
// in the same 16 bytes as the note GetValue reads. SetValue then writes one
// cache line, not two: threads that set items of one record from several
// cores otherwise pass two lines back and forth on every call.
template <typename T>
class SlotItem {
public:
    SlotItem(std::atomic<int64_t>& word, T value) : word_(word) { *this = value; }
    SlotItem(const SlotItem&) = delete;
    // Copies the value, as in "a_ = b_ = 0".
    SlotItem& operator=(const SlotItem& other) { return *this = other.Get(); }
    SlotItem& operator=(T value) {
        word_.store(static_cast<int64_t>(value), std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return Get(); }
    T Get() const { return static_cast<T>(word_.load(std::memory_order_relaxed)); }

private:
    std::atomic<int64_t>& word_;
};

class Kibana {
public:
    virtual ~Kibana() = default;
    Kibana(const Kibana&) = delete;
    Kibana& operator=(const Kibana&) = delete;

    virtual void Reset();
    virtual void UpdateCommonInfo();
    virtual void UpdateSessionInfo(const ST_SERVERBASE& server) = 0;
    virtual std::string Format() = 0;
    virtual void Dump(const ST_SERVERBASE& server);

    // True when the text went to the statistics request.
    bool Send(int sendKind, const ST_SERVERBASE& server);
    // Send in two halves, for owners whose threads must not wait for the
    // request: Prepare applies the once-only rule, counts the send and
    // formats the record as it stands now (false: skipped); SendText hands
    // a prepared text to the service client, on whatever thread runs it.
    bool Prepare(int sendKind, const ST_SERVERBASE& server, std::string& text);
    static bool SendText(int sendKind, const std::string& text);
    int SendCount() const;

    static int GetConnectionType(uint32_t listKind, uint32_t streamerType, bool spidEmpty);
    static int GetPlatformCode(int os);
    // "car=" code of a processor architecture name as Qt reports it.
    static int GetArchitectureCode(const std::string& arch);

    // The millisecond clock of every record (wall-clock by default); tests
    // install their own. Null restores the real one.
    using Clock = uint64_t (*)();
    static void SetClock(Clock clock);
    static uint64_t Now();
    // Where Send finds the service client; null restores the main window's.
    using ServiceLookup = ZNBService* (*)();
    static void SetServiceLookup(ServiceLookup lookup);

    // The last value passed to SetValue for an item (0 / false when never
    // set), for owners' tests that check what they recorded.
    int64_t GetValue(int item) const;
    bool HasValue(int item) const;
    const char* Name() const { return name_; }
    int32_t RecordType() const { return type_; }

protected:
    Kibana(const char* name, int32_t type);
    // The common part of Reset; each kind's constructor runs its own Reset.
    void ResetCommon();
    // Notes a SetValue call for GetValue.
    void NoteValue(int item, uint64_t value);
    // The value word beside an item's note, for the item's SlotItem.
    std::atomic<int64_t>& ValueWord(int item) { return slots_.at(static_cast<size_t>(item)).value; }
    // The ten common pairs followed by ",".
    void AppendCommon(std::string& out) const;

    static void AppendKey(std::string& out, const char* key);
    static void AppendInt(std::string& out, const char* key, int64_t value);
    static void AppendUInt(std::string& out, const char* key, uint64_t value);
    static void AppendText(std::string& out, const char* key, const std::string& text);
    static void AppendTenths(std::string& out, const char* key, double value);
    static const std::string& FirstInterface(const ST_SERVERBASE& server, const std::string& keep);

    mutable std::recursive_mutex mutex_;

    // Common fields.
    int32_t v_ = 1;
    int32_t et_ = 2;
    std::string ev_;
    std::string id_;
    int32_t os_ = 6;
    std::string ov_;
    std::string oem_;
    uint64_t ssi_ = 0;
    uint32_t tid_ = 0;
    uint64_t tt_ = 0;

private:
    const char* name_;
    int32_t type_;
    int32_t sendCount_ = 0;
    // Per item: the last value noted, and the item's current value when the
    // record keeps it as a SlotItem. Four slots to a 64-byte line.
    struct alignas(16) Slot {
        std::atomic<int64_t> note{0};
        std::atomic<int64_t> value{0};
    };
    alignas(64) std::array<Slot, 16> slots_{};
    std::atomic<uint32_t> valueMask_{0};
};

// Connect phases and the connect result (record type 1).
class KibanaConnect : public Kibana {
public:
    KibanaConnect();
    void Reset() override;
    void UpdateSessionInfo(const ST_SERVERBASE& server) override;
    std::string Format() override;
    void SetValue(int item, uint64_t value);

private:
    void ResetOwn();
    SlotItem<int32_t> s_{ValueWord(4), 200}, sr_{ValueWord(5), 20200};
    int32_t st_ = 102;
    std::string sv_, sid_;
    int32_t sp_ = 0;
    std::string so_;
    SlotItem<int32_t> ct_{ValueWord(6), 202};
    std::string r_, sip_;
    uint64_t d1_ = 0, d2_ = 0, d3_ = 0;
    StatItem<uint64_t> ts1_, te1_, ts2_, te2_, ts3_, te3_;
    int32_t rtc_ = 0;
};

// Frame rate, delays and bandwidth of a session (record type 2).
class KibanaSession : public Kibana {
public:
    KibanaSession();
    void Reset() override;
    void UpdateSessionInfo(const ST_SERVERBASE& server) override;
    std::string Format() override;
    void SetValue(int item, uint64_t value);

private:
    void ResetOwn();
    SlotItem<int32_t> s_{ValueWord(6), 200};
    int32_t st_ = 101;
    std::string sv_, sid_;
    int32_t sp_ = 0;
    std::string so_;
    SlotItem<int32_t> ct_{ValueWord(7), 202};
    std::string r_, sip_;
    int32_t fps_ = 0, rt_ = 0, ping_ = 0;
    uint64_t bw_ = 0;
    int32_t d_ = 0, rtc_ = 0;
    uint64_t start_ = 0, lastFrame_ = 0, intervalSum_ = 0, frameCount_ = 0;
    uint64_t rtSum_ = 0, rtCount_ = 0, pingSum_ = 0, pingCount_ = 0, bytes_ = 0;
};

// The automated file-transfer test's transfer (record type 3).
class KibanaMedia : public Kibana {
public:
    KibanaMedia();
    void Reset() override;
    void UpdateSessionInfo(const ST_SERVERBASE& server) override;
    std::string Format() override;
    void SetValue(int item, uint64_t value);

private:
    void ResetOwn();
    int32_t sk_ = 4, sid_ = 3, sp_ = 6, mm_ = 0, ec_ = 0;
    SlotItem<int32_t> w_{ValueWord(1), 0}, h_{ValueWord(2), 0};  // not changed by Reset
    StatItem<int32_t> tf_ = 0;                                     // nor this
    int32_t ft_ = 0;
    StatItem<uint64_t> start_ = 0, end_ = 0;
};

// The peer-to-peer path's phases (record type 6).
class KibanaQuic : public Kibana {
public:
    KibanaQuic();
    void Reset() override;
    void UpdateSessionInfo(const ST_SERVERBASE& server) override;
    std::string Format() override;
    void SetValue(int item, uint64_t value);
    void SetText(int item, const std::string& text);
    // The text an item holds (empty for an item without text).
    std::string GetText(int item) const;

private:
    void ResetOwn();
    int32_t sp_ = 0;
    std::string sid_, sv_;
    int32_t st_ = 102;
    double tv_ = 3.0;
    SlotItem<uint64_t> ct_{ValueWord(0), 0};
    uint64_t n1_ = 9, n2_ = 9;
    SlotItem<uint64_t> t0_{ValueWord(9), 0};
    std::array<StatItem<uint64_t>, 7> t_{};
    SlotItem<uint64_t> ec_{ValueWord(8), 0};
    uint64_t dc_ = 0;
    std::string r_, qip_;
};

// One USB device redirection attempt (record type 9).
class KibanaDeviceRedirection : public Kibana {
public:
    KibanaDeviceRedirection();
    void Reset() override;
    void UpdateSessionInfo(const ST_SERVERBASE& server) override;
    std::string Format() override;
    void SetValue(int item, uint64_t value);
    void SetText(int item, const std::string& text);
    // The text an item holds (empty for an item without text).
    std::string GetText(int item) const;

private:
    void ResetOwn();
    int32_t sp_ = 0;
    std::string sid_, sv_, so_;
    int32_t car_ = 0;
    double tv_ = 0.0;
    std::string vid_, pid_;
    std::array<StatItem<int32_t>, 8> items_{};  // rev, uve, bcl, scl, pro, ndi, ndc, ec
};

// The user's rating of a session's quality (record type 10).
class KibanaSQI : public Kibana {
public:
    KibanaSQI();
    void Reset() override;
    void UpdateSessionInfo(const ST_SERVERBASE& server) override;
    std::string Format() override;
    void SetValue(int item, uint64_t value);

private:
    void ResetOwn();
    int32_t sp_ = 0;
    std::string sid_;
    SlotItem<int32_t> ct_{ValueWord(1), 202};
    std::string sv_;
    SlotItem<int32_t> pi_{ValueWord(2), 0}, wf_{ValueWord(3), 0}, wb_{ValueWord(4), 0};
    std::string r_;
};

// A remote streamer update (record type 19).
class KibanaQXSUpdate : public Kibana {
public:
    KibanaQXSUpdate();
    void Reset() override;
    void UpdateSessionInfo(const ST_SERVERBASE& server) override;
    std::string Format() override;
    void SetValue(int item, uint64_t value);
    void SetText(int item, const std::string& text);
    // The text an item holds (empty for an item without text).
    std::string GetText(int item) const;

private:
    void ResetOwn();
    SlotItem<int32_t> st_{ValueWord(3), 102};
    std::string sid_, sv_, scn_;
    int32_t at_ = 1, tb_ = 1;
    StatItem<int32_t> err_ = -1;
    StatItem<uint64_t> start_ = 0, end_ = 0;
};

// The session's periodic report (record type 23).
class KibanaSessionHeartbeat : public Kibana {
public:
    KibanaSessionHeartbeat();
    void Reset() override;
    void UpdateSessionInfo(const ST_SERVERBASE& server) override;
    std::string Format() override;
    void SetValue(int item, uint64_t value);

private:
    void ResetOwn();
    std::string sid_, sv_;
    int32_t sp_ = 0;
    std::string sip_;
    SlotItem<int32_t> ct_{ValueWord(5), 202};
    int32_t d_ = 0, ping_ = 0, fps_ = 0;
    uint64_t bw_ = 0;
    std::string r_;
    uint64_t start_ = 0, lastFrame_ = 0, intervalSum_ = 0, frameCount_ = 0;
    uint64_t pingSum_ = 0, pingCount_ = 0, bytes_ = 0;
};
