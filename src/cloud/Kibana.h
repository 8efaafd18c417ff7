#pragma once
// Usage-statistics records. A record's owner fills numbered items while an
// activity runs (SetValue, SetText, from any thread) and sends it; Send
// refreshes the record from the application state and from the computer's
// record, formats it as one comma-separated key=value line and hands it to
// the service client, which carries it to the statistics endpoint.
//
// Every numeric field is one atomic word, so writers on different threads
// never wait for each other nor for a line being formatted. The record's
// mutex guards what spans several words: texts, the items that keep running
// sums (frame ticks, means, byte totals, durations), Reset, the refresh and
// the formatting. Send's request runs after it is released.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "common/ServerRecords.h"

class ZNBService;

// One pair of a record's text (Kibana.cpp): each kind lists its pairs in
// one table, from which Reset, the item setters, UpdateSessionInfo and
// Format all work.
struct KibanaField;

// What a record keeps beside its text to derive a frame rate, delays and a
// bandwidth from its items (under the record's mutex).
struct KibanaMeters {
    uint64_t start = 0, lastFrame = 0, intervalSum = 0, frameCount = 0, bytes = 0;
    uint64_t sums[2] = {0, 0}, counts[2] = {0, 0};

    void Reset(uint64_t now);
    // A frame interval; true with the new rate when it changed.
    bool FrameTick(uint64_t now, int64_t& fps);
    // Running mean `which` (0 or 1) of now minus value.
    int64_t Mean(int which, uint64_t now, uint64_t value);
    // Kibibytes per second received since the start (within the first
    // second, the kibibytes).
    uint64_t Bandwidth(uint64_t now, uint64_t value);
    // Whole seconds since the start.
    int64_t Duration(uint64_t now) const;
};

class Kibana {
public:
    virtual ~Kibana() = default;
    Kibana(const Kibana&) = delete;
    Kibana& operator=(const Kibana&) = delete;

    // Every field back to its table's value (the kind's hidden values too).
    virtual void Reset();
    virtual void UpdateCommonInfo();
    // UpdateCommonInfo, then the fields the table takes from the computer.
    virtual void UpdateSessionInfo(const ST_SERVERBASE& server);
    virtual std::string Format();
    virtual void Dump(const ST_SERVERBASE& server);

    // True when the text went to `service`'s statistics request (false
    // without a service).
    bool Send(ZNBService* service, int sendKind, const ST_SERVERBASE& server);
    // Send in two halves, for owners whose threads must not wait for the
    // request: Prepare applies the once-only rule, counts the send and
    // formats the record as it stands now (false: skipped); SendText hands
    // a prepared text to the service client, on whatever thread runs it.
    bool Prepare(int sendKind, const ST_SERVERBASE& server, std::string& text);
    static bool SendText(ZNBService* service, int sendKind, const std::string& text);

    static int GetConnectionType(uint32_t listKind, uint32_t streamerType, bool spidEmpty);
    static int GetPlatformCode(int os);
    // "car=" code of a processor architecture name as Qt reports it.
    static int GetArchitectureCode(const std::string& arch);

    // The record's millisecond clock; every kind takes one (null: the
    // wall clock).
    using Clock = uint64_t (*)();

    // The last value passed to SetValue for an item (0 / false when never
    // set), for owners' tests that check what they recorded.
    int64_t GetValue(int item) const;
    bool HasValue(int item) const;
    const char* Name() const { return name_; }

    // Room for the common fields and a kind's own.
    static constexpr int kMaxFields = 32;

protected:
    // fields: the kind's table (its pairs after "t=", in text order);
    // endsWithComma: whether the text keeps the "," after its last pair.
    Kibana(const char* name, int32_t type, const KibanaField* fields, int fieldCount,
           bool endsWithComma, Clock clock);

    // Notes the item for GetValue and stores it, or counts it into its
    // meter, when the table gives it a field; false for an item the kind
    // handles itself.
    bool SetItem(int item, uint64_t value);
    void SetTextItem(int item, const std::string& text);
    std::string TextItem(int item) const;
    // A numeric field by its index (the common fields first, then the
    // kind's table).
    void Store(int field, int64_t value);

private:
    uint64_t Now() const;
    int64_t Value(int field) const;
    void Add(int field, int64_t delta);
    const KibanaField& FieldAt(int field) const;
    void ResetFields();
    void NoteValue(int item, uint64_t value);
    // An item that marks a time, adds to a sum or feeds a meter.
    void Count(int item, uint64_t value);
    // A kind field's index by its key.
    int Find(const char* key) const;
    std::pair<bool, size_t> WordOf(int field) const;
    std::atomic<int64_t>& ValueWord(int field);

    mutable std::recursive_mutex mutex_;
    const Clock clock_;
    const char* name_;
    int32_t type_;
    const KibanaField* fields_;
    int fieldCount_;
    bool endsWithComma_;
    int32_t sendCount_ = 0;
    uint32_t itemMask_ = 0;     // items stored as they are given
    uint32_t countedMask_ = 0;  // items that mark a time, add or feed a meter
    uint32_t meterMask_ = 0;    // items that feed a meter
    KibanaMeters meters_;
    // Per item: the last value noted, and the value of the item's field when
    // the table stores the item as it is given. Four slots to a 64-byte
    // line: SetValue writes one cache line, not two, so threads that set
    // items of one record from several cores do not pass two lines back and
    // forth on every call.
    struct alignas(16) Slot {
        std::atomic<int64_t> note{0};
        std::atomic<int64_t> value{0};
    };
    alignas(64) std::array<Slot, 16> slots_{};
    std::atomic<uint32_t> valueMask_{0};
    // The other numeric fields, one atomic word each, so writers on other
    // threads never wait for a line being formatted; texts under mutex_.
    std::array<std::atomic<int64_t>, kMaxFields> words_{};
    std::array<std::string, kMaxFields> texts_;
};

// Connect phases and the connect result (record type 1).
class KibanaConnect : public Kibana {
public:
    explicit KibanaConnect(Clock clock = nullptr);
    void SetValue(int item, uint64_t value) { SetItem(item, value); }
};

// Frame rate, delays and bandwidth of a session (record type 2).
class KibanaSession : public Kibana {
public:
    explicit KibanaSession(Clock clock = nullptr);
    void SetValue(int item, uint64_t value) { SetItem(item, value); }
};

// The automated file-transfer test's transfer (record type 3).
class KibanaMedia : public Kibana {
public:
    explicit KibanaMedia(Clock clock = nullptr);
    void SetValue(int item, uint64_t value) { SetItem(item, value); }
};

// The peer-to-peer path's phases (record type 6).
class KibanaQuic : public Kibana {
public:
    explicit KibanaQuic(Clock clock = nullptr);
    void SetValue(int item, uint64_t value) { SetItem(item, value); }
    void SetText(int item, const std::string& text) { SetTextItem(item, text); }
    // The text an item holds (empty for an item without text).
    std::string GetText(int item) const { return TextItem(item); }
};

// One USB device redirection attempt (record type 9).
class KibanaDeviceRedirection : public Kibana {
public:
    explicit KibanaDeviceRedirection(Clock clock = nullptr);
    void SetValue(int item, uint64_t value) { SetItem(item, value); }
    void SetText(int item, const std::string& text) { SetTextItem(item, text); }
    // The text an item holds (empty for an item without text).
    std::string GetText(int item) const { return TextItem(item); }
};

// The user's rating of a session's quality (record type 10).
class KibanaSQI : public Kibana {
public:
    explicit KibanaSQI(Clock clock = nullptr);
    void SetValue(int item, uint64_t value) { SetItem(item, value); }
};

// A remote streamer update (record type 19).
class KibanaQXSUpdate : public Kibana {
public:
    explicit KibanaQXSUpdate(Clock clock = nullptr);
    void SetValue(int item, uint64_t value);
    void SetText(int item, const std::string& text) { SetTextItem(item, text); }
    // The text an item holds (empty for an item without text).
    std::string GetText(int item) const { return TextItem(item); }
};

// The session's periodic report (record type 23).
class KibanaSessionHeartbeat : public Kibana {
public:
    explicit KibanaSessionHeartbeat(Clock clock = nullptr);
    void SetValue(int item, uint64_t value) { SetItem(item, value); }
};
