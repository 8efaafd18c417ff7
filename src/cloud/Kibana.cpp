// Usage-statistics records: items, refresh, text and sending.
#include "cloud/Kibana.h"

#include <QSysInfo>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "cloud/ZNBService.h"
#include "common/DeviceIdentity.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "common/Version.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"

// One pair of a record's text: its key, how its value is written, its value
// after Reset and what sets it. A kind lists its pairs in text order in one
// table (with the values it keeps beside the text); its own code handles
// only what a row cannot say (the streamer update's filtered error).
struct KibanaField {
    // Numbers of each type are held as int64_t and take their final form only in Format: kInt32 is
    // narrowed to 32 bits, kUInt64 is read as unsigned, and a kTenths value of 30 is written as
    // "3.0".
    enum Type : uint8_t { kInt32, kUInt64, kText, kTenths };
    // The source decides which function may change a field: SetItem and Count for the item
    // sources, SetTextItem for texts, UpdateSessionInfo for the computer's data. A new source
    // needs its case there and, if it counts, in IsCounted.
    enum Source : uint8_t {
        kFixed,     // keeps its value after Reset
        kItem,      // SetValue's item, stored as it is given
        kTextItem,  // SetText's item
        kOwn,       // UpdateCommonInfo, a span (below) or the kind's own code
        kCommon,    // a common field written again: `item` is its index
        // SetValue's item with a non-zero value (start) or with 0 (end)
        // marks the clock's time:
        kClockStart,
        kClockEnd,
        kSum,  // SetValue's item adds the value
        // SetValue's item counted into the record's meters (under its mutex):
        kFrameRate,  // a frame: frames per second over intervals up to 2 s
        kMeanDelay,  // a start time: the running mean of now minus it
        kBandwidth,  // bytes received: kibibytes per second since Reset
        kDuration,   // whole seconds since Reset (the value is ignored)
        // UpdateSessionInfo, from the computer record or this computer:
        kConnectionType,
        kVersion,
        kDevUuid,
        kPlatform,
        kOsVersion,
        kFirstInterface,  // left as it is when the computer has no interface
        kPubIp,
        kArchitecture,
        kRefreshed,  // UpdateSessionInfo writes `refreshed`
    };
    // What sets a field, with the item of the item sources.
    struct By {
        // Not explicit, so that a table row can name a bare source. The item -1 matches no item
        // that SetItem lets through.
        constexpr By(Source s, int n = -1) : source(s), item(n) {}
        Source source;
        int item;
    };

    // Serves both as the text written before the value, "=" included, and as the name by which
    // Find and the index functions look the field up.
    const char* key;
    Type type;
    By by;
    int64_t start = 0;           // after Reset; tenths for kTenths
    const char* startText = "";  // a text's value after Reset
    int64_t refreshed = 0;
    bool keptByReset = false;
    // Kept beside the text, never written into it.
    bool hidden = false;
    // Written only while the field `unlessKey` (this one or an earlier one)
    // does not hold `unlessValue`.
    const char* unlessKey = nullptr;
    // Compared with the field's value narrowed to 32 bits, as a kInt32 field is written.
    int64_t unlessValue = 0;
    // UpdateSessionInfo writes end minus start of these two fields when the
    // start is not 0 and lies before the end; otherwise the field keeps its
    // value.
    const char* spanStart = nullptr;
    const char* spanEnd = nullptr;

    // Like the modifiers below, returns a changed copy, so that rows can be chained in a constexpr
    // table. The constructor uses ResetFields too, so the start value of a kept field is never
    // stored there.
    constexpr KibanaField KeptByReset() const {
        KibanaField f = *this;
        f.keptByReset = true;
        return f;
    }
    // With Unless("s=", 200) on "sr=", a record whose "s=" is 200 has no "sr=" pair at all, while
    // one with 404 has both.
    constexpr KibanaField Unless(const char* otherKey, int64_t value) const {
        KibanaField f = *this;
        f.unlessKey = otherKey;
        f.unlessValue = value;
        return f;
    }
    constexpr KibanaField Hidden() const {
        KibanaField f = *this;
        f.hidden = true;
        return f;
    }
    // Both keys must be fields of the same kind: Find does not search the common fields and aborts
    // on an unknown key.
    constexpr KibanaField Span(const char* startKey, const char* endKey) const {
        KibanaField f = *this;
        f.spanStart = startKey;
        f.spanEnd = endKey;
        return f;
    }
    constexpr KibanaField Refreshed(int64_t value) const {
        KibanaField f = *this;
        f.refreshed = value;
        return f;
    }
};

namespace {

constexpr KibanaField::By Item(int item) {
    return {KibanaField::kItem, item};
}
// An item that does more than store its value: a clock mark, a sum or a meter.
constexpr KibanaField::By Counted(KibanaField::Source how, int item) {
    return {how, item};
}
// Text items are numbered apart from the value items, so a kind may use the same number for one of
// each.
constexpr KibanaField::By TextItem(int item) {
    return {KibanaField::kTextItem, item};
}
constexpr KibanaField Int(const char* key, int64_t start, KibanaField::By by = KibanaField::kFixed) {
    return {key, KibanaField::kInt32, by, start};
}
constexpr KibanaField UInt(const char* key, int64_t start, KibanaField::By by = KibanaField::kFixed) {
    return {key, KibanaField::kUInt64, by, start};
}
constexpr KibanaField Text(const char* key, KibanaField::By by, const char* start = "") {
    return {key, KibanaField::kText, by, 0, start};
}
// The start is given in tenths: 30 stands for 3.0.
constexpr KibanaField Tenths(const char* key, int64_t tenths, KibanaField::By by = KibanaField::kFixed) {
    return {key, KibanaField::kTenths, by, tenths};
}

// A string comparison that also works at compile time. It stops at the first difference or at the
// end: "s=" and "sr=" differ at the second character, and a mere prefix fails because its NUL
// meets a character.
constexpr bool SameKey(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Milliseconds since the epoch, the rest of the nanoseconds dropped: 5 s and 1999999 ns give 5001.
// Used when a record is built without a clock of its own.
uint64_t RealNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}


// Prepare lets these kinds through only while the record has not been prepared for any send yet,
// whichever kind that was.
bool IsOnceOnly(int sendKind) {
    return sendKind == 0 || sendKind == 1 || sendKind == 2 || sendKind == 8;
}

// A signed or an unsigned number in decimal.
template <typename Number>
void AppendNumber(std::string& out, const char* key, Number value) {
    // The buffer holds the longest case, 20 digits or a sign and 19 digits. to_chars writes no
    // NUL, so the text is appended up to the end it returns.
    out.append(key);
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
    out.push_back(',');
}

// An empty text still leaves its key and comma, as in "r=,".
void AppendText(std::string& out, const char* key, const std::string& text) {
    out.append(key);
    out.append(text);
    out.push_back(',');
}

// A value in tenths, written with one decimal.
void AppendTenths(std::string& out, const char* key, int64_t tenths) {
    out.append(key);
    char buffer[32];
    // The result is tested before it becomes a size, because a negative one would turn into a huge
    // length.
    const int n = snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(tenths) / 10.0);
    out.append(buffer, n > 0 ? static_cast<size_t>(n) : 0u);
    out.push_back(',');
}

// The common pairs that begin every record's text, in text order.
constexpr KibanaField kCommonFields[] = {
    Int("v=", 1),
    Int("et=", 2),
    Text("ev=", KibanaField::kFixed, kTeamlineVersion),
    Text("id=", KibanaField::kOwn),
    Int("os=", 6),
    Text("ov=", KibanaField::kOwn),
    Text("oem=", KibanaField::kFixed, "Corvantis"),
    UInt("ssi=", 0, KibanaField::kOwn),
    Int("tid=", 0, KibanaField::kOwn),  // the team id, written as a signed number
    UInt("tt=", 0, KibanaField::kOwn),
};
// Common fields take the indexes 0 to 9 and a kind's own fields follow from 10. The same index is
// used for words_ and texts_.
constexpr int kCommonCount = static_cast<int>(std::size(kCommonFields));

// A common field's index; a key that is not there fails the build.
constexpr int CommonIndex(const char* key) {
    for (int i = 0; i < kCommonCount; ++i)
        if (SameKey(kCommonFields[i].key, key))
            return i;
    // Reaching a throw is not allowed in a constant expression, so a misspelt key stops the
    // compiler wherever the result initialises a constexpr value.
    throw "no common field with this key";
}

// The field gets no word of its own: "tt=" maps to index 9, so storing through either field
// changes the value written for both.
constexpr KibanaField::By Common(const char* key) {
    return {KibanaField::kCommon, CommonIndex(key)};
}

// A kind field's index in its record (after the common fields); a key that
// is not there fails the build.
template <size_t N>
constexpr int FieldIndex(const KibanaField (&fields)[N], const char* key) {
    for (size_t i = 0; i < N; ++i)
        if (SameKey(fields[i].key, key))
            return kCommonCount + static_cast<int>(i);
    throw "no field with this key";
}

// These sources depend on running state in meters_, so Count takes the mutex for them and Reset
// restarts the meters.
constexpr bool IsMeter(KibanaField::Source source) {
    return source == KibanaField::kFrameRate || source == KibanaField::kMeanDelay ||
           source == KibanaField::kBandwidth || source == KibanaField::kDuration;
}

// Items of these sources go through Count instead of being stored in their slot. A source missing
// here would have its item ignored by SetItem.
constexpr bool IsCounted(KibanaField::Source source) {
    return IsMeter(source) || source == KibanaField::kClockStart || source == KibanaField::kClockEnd ||
           source == KibanaField::kSum;
}

// The kind's fields fit the record's words, its items its item slots, and
// its meters the two running means.
template <size_t N>
constexpr bool Fits(const KibanaField (&fields)[N]) {
    // The sum of common and own fields counts, because both are held in the same arrays.
    if (kCommonCount + static_cast<int>(N) > Kibana::kMaxFields)
        return false;
    int means = 0;
    for (const KibanaField& f : fields) {
        // Items 0 to 15 also keep the shifts that build the 32-bit item masks in range.
        if ((f.by.source == KibanaField::kItem || IsCounted(f.by.source)) &&
            (f.by.item < 0 || f.by.item >= 16))
            return false;
        // The comparison adds 1 for each mean. Count numbers the means in table order, and a third
        // would lie beyond the two that the meters have.
        means += f.by.source == KibanaField::kMeanDelay;
    }
    return means <= 2;
}

// Items 0 and 1 bring their times with them, while items 2 and 3 take the clock's: SetValue(2, 1)
// marks "ts2=" and SetValue(2, 0) marks "te2=". Each difference stands before its two times in the
// text but is worked out from them in UpdateSessionInfo.
constexpr KibanaField kConnectFields[] = {
    Int("s=", 200, Item(4)),
    Int("sr=", 20200, Item(5)).Unless("s=", 200),
    Int("st=", 102, KibanaField::kConnectionType),
    Text("sv=", KibanaField::kVersion),
    Text("sid=", KibanaField::kDevUuid),
    Int("sp=", 0, KibanaField::kPlatform),
    Text("so=", KibanaField::kOsVersion),
    Int("ct=", 202, Item(6)),
    Text("r=", KibanaField::kFirstInterface),
    Text("sip=", KibanaField::kPubIp),
    UInt("d1=", 0, KibanaField::kOwn).Span("ts1=", "te1="),
    UInt("ts1=", 0, Item(0)),
    UInt("te1=", 0, Item(1)),
    UInt("d2=", 0, KibanaField::kOwn).Span("ts2=", "te2="),
    UInt("ts2=", 0, Counted(KibanaField::kClockStart, 2)),
    UInt("te2=", 0, Counted(KibanaField::kClockEnd, 2)),
    UInt("d3=", 0, KibanaField::kOwn).Span("ts3=", "te3="),
    UInt("ts3=", 0, Counted(KibanaField::kClockStart, 3)),
    UInt("te3=", 0, Counted(KibanaField::kClockEnd, 3)),
    Int("rtc=", 0),
};

// The meters move only when their item is set: "d=" stays at its last value until item 5 is set
// again, whatever time has passed. "rt=" uses the first running mean and "ping=" the second.
constexpr KibanaField kSessionFields[] = {
    Int("s=", 200, Item(6)),
    Int("st=", 101, KibanaField::kConnectionType),
    Text("sv=", KibanaField::kVersion),
    Text("sid=", KibanaField::kDevUuid),
    Int("sp=", 0, KibanaField::kPlatform),
    Text("so=", KibanaField::kOsVersion),
    Int("ct=", 202, Item(7)),
    Text("r=", KibanaField::kFirstInterface),
    Text("sip=", KibanaField::kPubIp),
    Int("fps=", 0, Counted(KibanaField::kFrameRate, 1)),
    Int("rt=", 0, Counted(KibanaField::kMeanDelay, 2)),
    Int("ping=", 0, Counted(KibanaField::kMeanDelay, 3)),
    UInt("bw=", 0, Counted(KibanaField::kBandwidth, 4)),
    Int("d=", 0, Counted(KibanaField::kDuration, 5)),
    Int("rtc=", 0),
};

// Width, height and the sum in "tf=" outlive a Reset, while the start and end marks return to 0,
// so one record can go on to another transfer. As "tt=" is the common field, its value appears
// twice in the text.
constexpr KibanaField kMediaFields[] = {
    Int("sk=", 4),
    Int("sid=", 3),
    Int("sp=", 6),
    Int("mm=", 0),
    Int("ec=", 0),
    Int("w=", 0, Item(1)).KeptByReset(),
    Int("h=", 0, Item(2)).KeptByReset(),
    Int("tf=", 0, Counted(KibanaField::kSum, 3)).KeptByReset(),
    // The common field again, which this kind fills with the transfer time.
    UInt("tt=", 0, Common("tt=")).Span("start", "end"),
    Int("ft=", 0),
    UInt("start", 0, Counted(KibanaField::kClockStart, 4)).Hidden(),
    UInt("end", 0, Counted(KibanaField::kClockEnd, 4)).Hidden(),
};

// The item numbers do not follow the text order: "ct=" is item 0, "t0=" is item 9 and "ec=" is
// item 8. Every item here is stored as given, so setting one needs neither the mutex nor the
// clock.
constexpr KibanaField kQuicFields[] = {
    Int("sp=", 0, KibanaField::kPlatform),
    Text("sid=", KibanaField::kDevUuid),
    Text("sv=", KibanaField::kVersion),
    Int("st=", 102, KibanaField::kConnectionType),
    Tenths("tv=", 30),
    UInt("ct=", 0, Item(0)),
    UInt("n1=", 9),
    UInt("n2=", 9),
    UInt("t0=", 0, Item(9)),
    UInt("t1=", 0, Item(1)),
    UInt("t2=", 0, Item(2)),
    UInt("t3=", 0, Item(3)),
    UInt("t4=", 0, Item(4)),
    UInt("t5=", 0, Item(5)),
    UInt("t6=", 0, Item(6)),
    UInt("t7=", 0, Item(7)),
    UInt("ec=", 0, Item(8)),
    UInt("dc=", 0),
    Text("r=", TextItem(1)),
    Text("qip=", TextItem(2)),
};

// "tv=" reads 0.0 after a Reset and 2.0 once UpdateSessionInfo has run. Value items start at 3, as
// 1 and 2 are the text items.
constexpr KibanaField kDeviceRedirectionFields[] = {
    Int("sp=", 0, KibanaField::kPlatform),
    Text("sid=", KibanaField::kDevUuid),
    Text("sv=", KibanaField::kVersion),
    Text("so=", KibanaField::kOsVersion),
    Int("car=", 0, KibanaField::kArchitecture),
    Tenths("tv=", 0, KibanaField::kRefreshed).Refreshed(20),
    Text("vid=", TextItem(1)),
    Text("pid=", TextItem(2)),
    Int("rev=", 0, Item(3)),
    Int("uve=", 0, Item(4)),
    Int("bcl=", 0, Item(5)),
    Int("scl=", 0, Item(6)),
    Int("pro=", 0, Item(7)),
    Int("ndi=", 0, Item(8)),
    Int("ndc=", 0, Item(9)),
    Int("ec=", 0, Item(10)),
};

constexpr KibanaField kSQIFields[] = {
    Int("sp=", 0, KibanaField::kPlatform),
    Text("sid=", KibanaField::kDevUuid),
    Int("ct=", 202, Item(1)),
    Text("sv=", KibanaField::kVersion),
    Int("pi=", 0, Item(2)),
    Int("wf=", 0, Item(3)),
    Int("wb=", 0, Item(4)),
    Text("r=", KibanaField::kFirstInterface),
};

// "sid=" and "sv=" are text items here, so UpdateSessionInfo does not overwrite them from the
// computer record. "err=" names itself in Unless: the pair is left out while it holds -1.
constexpr KibanaField kQXSUpdateFields[] = {
    Int("st=", 102, Item(3)),
    Text("sid=", TextItem(2)),
    Text("sv=", TextItem(1)),
    Text("scn=", TextItem(3)),
    Int("at=", 1),
    Int("tb=", 1),
    Int("err=", -1, KibanaField::kOwn).Unless("err=", -1),
    UInt("start", 0, Counted(KibanaField::kClockStart, 1)).Hidden(),
    UInt("end", 0, Counted(KibanaField::kClockEnd, 1)).Hidden(),
};

// Shares most sources with the session record but numbers its items differently: bandwidth is item
// 3 here and item 4 there, so callers cannot use one set of numbers for both.
constexpr KibanaField kSessionHeartbeatFields[] = {
    Text("sid=", KibanaField::kDevUuid),
    Text("sv=", KibanaField::kVersion),
    Int("sp=", 0, KibanaField::kPlatform),
    Text("sip=", KibanaField::kPubIp),
    Int("ct=", 202, Item(5)),
    Int("d=", 0, Counted(KibanaField::kDuration, 4)),
    Int("ping=", 0, Counted(KibanaField::kMeanDelay, 2)),
    Int("fps=", 0, Counted(KibanaField::kFrameRate, 1)),
    UInt("bw=", 0, Counted(KibanaField::kBandwidth, 3)),
    Text("r=", KibanaField::kFirstInterface),
};

// A new kind's table must be added to this list, or its limits go unchecked.
static_assert(Fits(kConnectFields) && Fits(kSessionFields) && Fits(kMediaFields) && Fits(kQuicFields) &&
                  Fits(kDeviceRedirectionFields) && Fits(kSQIFields) && Fits(kQXSUpdateFields) &&
                  Fits(kSessionHeartbeatFields),
              "a kind's fields, its items and its meters fit the record");

// The fields the records' own code writes, by their index.
constexpr int kCommonId = CommonIndex("id=");
constexpr int kCommonOv = CommonIndex("ov=");
constexpr int kCommonSsi = CommonIndex("ssi=");
constexpr int kCommonTid = CommonIndex("tid=");
constexpr int kCommonTt = CommonIndex("tt=");

}  // namespace

// ---- Common part ----

uint64_t Kibana::Now() const {
    return clock_();
}

// Keeps the pointer to the table without copying it, so the table must outlive the record. The
// masks are built once from the rows: an item 6 sets bit 64, and SetItem then needs no search to
// know whether the kind takes an item.
Kibana::Kibana(const char* name, int32_t type, const KibanaField* fields, int fieldCount,
               bool endsWithComma, Clock clock)
    : clock_(clock ? clock : &RealNow),
      name_(name), type_(type), fields_(fields), fieldCount_(fieldCount), endsWithComma_(endsWithComma) {
    for (int i = 0; i < fieldCount_; ++i) {
        const KibanaField::By& by = fields_[i].by;
        if (by.source == KibanaField::kItem)
            itemMask_ |= 1u << by.item;
        else if (IsCounted(by.source))
            countedMask_ |= 1u << by.item;
        if (IsMeter(by.source))
            meterMask_ |= 1u << by.item;
    }
    // No lock is needed, as no other thread can know the record yet.
    ResetFields();
    if (meterMask_)
        meters_.Reset(Now());
}

const KibanaField& Kibana::FieldAt(int field) const {
    return field < kCommonCount ? kCommonFields[field] : fields_[field - kCommonCount];
}

// Where a numeric field's value lives: an item stored as it is given in
// its item's slot, a common field written again in that field's word,
// every other in its own word.
std::pair<bool, size_t> Kibana::WordOf(int field) const {
    // In a connection record "s=" has item 4 and lives in slot 4, not in the word of its own
    // index. All access to numbers must come through here, or a reader and a writer could use
    // different places.
    const KibanaField& f = FieldAt(field);
    if (f.by.source == KibanaField::kItem)
        return {true, static_cast<size_t>(f.by.item)};
    if (f.by.source == KibanaField::kCommon)
        return {false, static_cast<size_t>(f.by.item)};
    return {false, static_cast<size_t>(field)};
}

std::atomic<int64_t>& Kibana::ValueWord(int field) {
    const auto [inSlot, at] = WordOf(field);
    return inSlot ? slots_[at].value : words_[at];
}

// Relaxed order is enough because each number stands alone. A text formatted while items are being
// set may therefore mix older and newer values.
int64_t Kibana::Value(int field) const {
    const auto [inSlot, at] = WordOf(field);
    return (inSlot ? slots_[at].value : words_[at]).load(std::memory_order_relaxed);
}

void Kibana::Store(int field, int64_t value) {
    ValueWord(field).store(value, std::memory_order_relaxed);
}

// One atomic step, so that sums added by several threads without the mutex lose nothing.
void Kibana::Add(int field, int64_t delta) {
    ValueWord(field).fetch_add(delta, std::memory_order_relaxed);
}

void Kibana::ResetFields() {
    for (int i = 0; i < kCommonCount + fieldCount_; ++i) {
        const KibanaField& f = FieldAt(i);
        // A repeated common field is skipped because its start value would overwrite the common
        // field's word, which has already been reset by then.
        if (f.keptByReset || f.by.source == KibanaField::kCommon)
            continue;
        if (f.type == KibanaField::kText)
            texts_[static_cast<size_t>(i)] = f.startText;
        else
            Store(i, f.start);
    }
}

// The send count and the values kept for GetValue and HasValue are left alone, so a once-only kind
// is still skipped after a Reset.
void Kibana::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetFields();
    if (meterMask_)
        meters_.Reset(Now());
}

void Kibana::UpdateCommonInfo() {
    // The mutex is recursive because UpdateSessionInfo calls this with the lock already held.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    texts_[kCommonId] = GetDeviceUuid();
    texts_[kCommonOv] = GetOsName();
    auto data = GetClientData().lock();
    // Without client data the device id and system name are still fresh, and the other common
    // fields keep their former values.
    if (!data)
        return;
    Store(kCommonSsi, static_cast<int64_t>(data->GetSessionLogValues().session_id));
    // Team 2 is asked only when there is no team 1; with neither, the stored team values stay.
    auto team = data->GetTeam(1);
    if (!team)
        team = data->GetTeam(2);
    if (team) {
        // Stored as unsigned but narrowed when written: 4294967295 appears as -1.
        Store(kCommonTid, static_cast<uint32_t>(team->team_id));
        Store(kCommonTt, static_cast<int64_t>(team->team_type));
    }
}

void Kibana::UpdateSessionInfo(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Must come before the loop: in a media record the span writes the transfer time into the
    // common "tt=", and a later call would put the team type back over it.
    UpdateCommonInfo();
    for (int i = kCommonCount; i < kCommonCount + fieldCount_; ++i) {
        const KibanaField& f = FieldAt(i);
        std::string& text = texts_[static_cast<size_t>(i)];
        switch (f.by.source) {
            case KibanaField::kConnectionType:
                Store(i, GetConnectionType(static_cast<uint32_t>(server.kind),
                                           static_cast<uint32_t>(server.qxs_type), server.spid.empty()));
                break;
            case KibanaField::kVersion:
                text = server.version;
                break;
            case KibanaField::kDevUuid:
                text = server.dev_uuid;
                break;
            case KibanaField::kPlatform:
                Store(i, GetPlatformCode(server.os));
                break;
            case KibanaField::kOsVersion:
                text = server.os_version;
                break;
            case KibanaField::kFirstInterface:
                // The first interface in the list gives the address; front() on an empty list
                // would be undefined.
                if (!server.interfaces.empty())
                    text = server.interfaces.front().ip_addr;
                break;
            case KibanaField::kPubIp:
                text = server.pub_ip;
                break;
            case KibanaField::kArchitecture:
                Store(i, GetArchitectureCode(QSysInfo::currentCpuArchitecture().toStdString()));
                break;
            case KibanaField::kRefreshed:
                Store(i, f.refreshed);
                break;
            default:
                break;
        }
        if (f.spanStart) {
            const uint64_t start = static_cast<uint64_t>(Value(Find(f.spanStart)));
            const uint64_t end = static_cast<uint64_t>(Value(Find(f.spanEnd)));
            // With start 1000 and end 1250 the field becomes 250. Without the comparison an end
            // before its start would wrap to a huge unsigned number.
            if (start != 0 && start < end)
                Store(i, static_cast<int64_t>(end - start));
        }
    }
}

int Kibana::Find(const char* key) const {
    for (int i = kCommonCount; i < kCommonCount + fieldCount_; ++i)
        if (SameKey(FieldAt(i).key, key))
            return i;
    std::abort();  // the tables name only their own keys
}

// Writes the common pairs, then "t=" with the kind's number, then the kind's own pairs. It changes
// no value, so computer data and spans are as fresh as the last UpdateSessionInfo.
std::string Kibana::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string out;
    out.reserve(320);
    auto append = [&](int i) {
        const KibanaField& f = FieldAt(i);
        switch (f.type) {
            case KibanaField::kInt32:
                // Only the low 32 bits count: a stored 4294967295 is written as -1.
                AppendNumber<int64_t>(out, f.key, static_cast<int32_t>(Value(i)));
                break;
            case KibanaField::kUInt64:
                AppendNumber<uint64_t>(out, f.key, static_cast<uint64_t>(Value(i)));
                break;
            case KibanaField::kText:
                AppendText(out, f.key, texts_[static_cast<size_t>(i)]);
                break;
            case KibanaField::kTenths:
                AppendTenths(out, f.key, Value(i));
                break;
        }
    };
    for (int i = 0; i < kCommonCount; ++i)
        append(i);
    AppendNumber<int64_t>(out, "t=", type_);
    for (int i = kCommonCount; i < kCommonCount + fieldCount_; ++i) {
        const KibanaField& f = FieldAt(i);
        // A left-out pair takes its key and comma with it, so no gap shows in the text.
        if (f.hidden || (f.unlessKey && static_cast<int32_t>(Value(Find(f.unlessKey))) == f.unlessValue))
            continue;
        append(i);
    }
    // Each pair brings its own comma; kinds built with endsWithComma false lose the last one.
    if (!endsWithComma_ && !out.empty() && out.back() == ',')
        out.pop_back();
    return out;
}

// Returns whether a field of the kind takes the item. The value is noted either way, so GetValue
// also knows items that no field uses.
bool Kibana::SetItem(int item, uint64_t value) {
    NoteValue(item, value);
    // The range is checked before the shift below, which would be undefined for a negative or too
    // large item.
    if (item < 0 || item >= static_cast<int>(slots_.size()))
        return false;
    const uint32_t bit = 1u << item;
    if (itemMask_ & bit) {
        slots_[static_cast<size_t>(item)].value.store(static_cast<int64_t>(value),
                                                      std::memory_order_relaxed);
        return true;
    }
    if ((countedMask_ & bit) == 0)
        return false;
    Count(item, value);
    return true;
}

void Kibana::Count(int item, uint64_t value) {
    // The meters keep running sums over several words.
    std::unique_lock<std::recursive_mutex> lock(mutex_, std::defer_lock);
    // Clock marks and sums change a single atomic word and go without the lock.
    if (meterMask_ & (1u << item))
        lock.lock();
    const uint64_t now = Now();
    // Counts the mean fields passed so far, including those of other items, so each field always
    // finds its own sum: in a session record "rt=" has 0 and "ping=" has 1.
    int mean = 0;
    for (int i = kCommonCount; i < kCommonCount + fieldCount_; ++i) {
        const KibanaField& f = FieldAt(i);
        const bool mine = f.by.item == item;
        int64_t fps = 0;
        switch (f.by.source) {
            case KibanaField::kClockStart:
                if (mine && value != 0)
                    Store(i, static_cast<int64_t>(now));
                break;
            case KibanaField::kClockEnd:
                if (mine && value == 0)
                    Store(i, static_cast<int64_t>(now));
                break;
            case KibanaField::kSum:
                if (mine)
                    Add(i, static_cast<int64_t>(value));
                break;
            case KibanaField::kFrameRate:
                // The test of the item comes first, because FrameTick counts a frame each time it
                // is called.
                if (mine && meters_.FrameTick(now, fps))
                    Store(i, fps);
                break;
            case KibanaField::kMeanDelay:
                if (mine)
                    Store(i, meters_.Mean(mean, now, value));
                ++mean;
                break;
            case KibanaField::kBandwidth:
                if (mine)
                    Store(i, static_cast<int64_t>(meters_.Bandwidth(now, value)));
                break;
            case KibanaField::kDuration:
                if (mine)
                    Store(i, meters_.Duration(now));
                break;
            default:
                break;
        }
    }
}

// An item that no row names changes nothing.
void Kibana::SetTextItem(int item, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (int i = kCommonCount; i < kCommonCount + fieldCount_; ++i) {
        const KibanaField& f = FieldAt(i);
        if (f.by.source == KibanaField::kTextItem && f.by.item == item)
            texts_[static_cast<size_t>(i)] = text;
    }
}

std::string Kibana::TextItem(int item) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (int i = kCommonCount; i < kCommonCount + fieldCount_; ++i) {
        const KibanaField& f = FieldAt(i);
        if (f.by.source == KibanaField::kTextItem && f.by.item == item)
            return texts_[static_cast<size_t>(i)];
    }
    return std::string();
}

// More than logging: it refreshes the record from the computer's data even when there is no
// logger, and Prepare relies on that.
void Kibana::Dump(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateSessionInfo(server);
    if (GetLogger().Get())
        LOG_INFO("{}", Format());
}

// Prepare gives up the mutex when it returns, so the record is not locked while the text is being
// sent.
bool Kibana::Send(ZNBService* service, int sendKind, const ST_SERVERBASE& server) {
    std::string text;
    if (!Prepare(sendKind, server, text))
        return false;
    return SendText(service, sendKind, text);
}

bool Kibana::Prepare(int sendKind, const ST_SERVERBASE& server, std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Checked and counted under one lock, so two threads cannot both pass with a once-only kind.
    if (IsOnceOnly(sendKind) && sendCount_ > 0) {
        // Logged under the name of the send it belongs to.
        NAMED_LOG(spdlog::level::debug, "Send", "skip send type {}", sendKind);
        return false;
    }
    // Counted before the sending: a send that fails, or finds no service, still uses up the one
    // chance of a once-only kind.
    ++sendCount_;
    Dump(server);
    text = Format();
    return true;
}

bool Kibana::SendText(ZNBService* service, int sendKind, const std::string& text) {
    if (!service)
        return false;
    return service->SendKibanaAPI(sendKind, text);
}

// The streamer type decides when it is 1, 2 or 3; otherwise the list kind does. Streamer type 3
// gives 103 whatever the kind, while type 0 with kind 0 gives 101 for an empty spid and 102 for
// any other.
int Kibana::GetConnectionType(uint32_t listKind, uint32_t streamerType, bool spidEmpty) {
    switch (streamerType) {
        case 2:
            return 102;
        case 3:
            return 103;
        case 1:
            return 101;
        default:
            break;
    }
    switch (listKind) {
        case 2:
            return 102;
        case 3:
            return 103;
        case 0:
            return spidEmpty ? 101 : 102;
        default:
            return 0;
    }
}

int Kibana::GetPlatformCode(int os) {
    // Indexed by the os number, with one entry for each of 0 to 13: 4 gives 6, and 14 or -1 gives
    // 0. A longer table needs the bound below raised as well.
    static const int kCodes[] = {1, 1, 2, 4, 6, 3, 1, 0, 7, 0, 3, 3, 1, 2};
    if (os < 0 || os > 13)
        return 0;
    return kCodes[os];
}

// The names must match exactly, case included; any other architecture gives 0.
int Kibana::GetArchitectureCode(const std::string& arch) {
    if (arch == "x86")
        return 1;
    if (arch == "x86_64")
        return 2;
    if (arch == "arm")
        return 3;
    if (arch == "arm64")
        return 4;
    if (arch == "power" || arch == "power64")
        return 6;
    if (arch == "mips" || arch == "mips64")
        return 7;
    return 0;
}

// Keeps the raw value beside the field's own, so GetValue returns what the caller set even where
// the text shows a mean, a rate or a time.
void Kibana::NoteValue(int item, uint64_t value) {
    if (item < 0 || item >= static_cast<int>(slots_.size()))
        return;
    slots_[static_cast<size_t>(item)].note.store(static_cast<int64_t>(value),
                                                 std::memory_order_relaxed);
    // Read first: once the bit is set, writers only read the shared word.
    const uint32_t bit = 1u << item;
    if ((valueMask_.load(std::memory_order_relaxed) & bit) == 0)
        valueMask_.fetch_or(bit, std::memory_order_relaxed);
}

int64_t Kibana::GetValue(int item) const {
    if (item < 0 || item >= static_cast<int>(slots_.size()))
        return 0;
    return slots_[static_cast<size_t>(item)].note.load(std::memory_order_relaxed);
}

// Tells an item that was set to 0 from one that was never set, which GetValue alone cannot show
// for a value of 0.
bool Kibana::HasValue(int item) const {
    if (item < 0 || item >= static_cast<int>(slots_.size()))
        return false;
    return (valueMask_.load(std::memory_order_relaxed) & (1u << item)) != 0;
}

// ---- The meters ----

void KibanaMeters::Reset(uint64_t now) {
    *this = KibanaMeters();
    // Both start at now, so the first frame's interval and the elapsed time are measured from the
    // reset.
    start = lastFrame = now;
}

bool KibanaMeters::FrameTick(uint64_t now, int64_t& fps) {
    // If the clock steps back, the unsigned difference wraps to a huge value, which the limit
    // below treats like a long pause.
    const uint64_t interval = now - lastFrame;
    bool changed = false;
    // Intervals longer than 2 s only move the reference.
    if (interval <= 2000) {
        intervalSum += interval;
        frameCount += 1;
        if (intervalSum != 0) {
            // After frames 20 ms and 40 ms apart the sum is 60 and the count 2, so 2000 / 60 gives
            // 33. While all intervals are 0 there is nothing to divide by and the old rate stays.
            fps = static_cast<int32_t>(frameCount * 1000 / intervalSum);
            changed = true;
        }
    }
    lastFrame = now;
    return changed;
}

int64_t KibanaMeters::Mean(int which, uint64_t now, uint64_t value) {
    // The value must be a time from the same clock, in milliseconds. Delays of 50 and then 30 give
    // means of 50 and 40; counting before dividing keeps the divisor above 0.
    sums[which] += now - value;
    counts[which] += 1;
    return static_cast<int32_t>(sums[which] / counts[which]);
}

uint64_t KibanaMeters::Bandwidth(uint64_t now, uint64_t value) {
    bytes += value;
    const uint64_t elapsed = now - start;
    // During the first second the whole total is returned, which also avoids dividing by 0. Later
    // both parts are rounded down: 3 MiB after 2500 ms gives 3072 / 2 = 1536.
    if (elapsed >= 1000)
        return (bytes / 1024) / (elapsed / 1000);
    return bytes / 1024;
}

int64_t KibanaMeters::Duration(uint64_t now) const {
    // Rounded down: 2999 ms gives 2.
    return static_cast<int32_t>((now - start) / 1000);
}

// ---- The kinds ----

KibanaConnect::KibanaConnect(Clock clock)
    : Kibana("KibanaConnect", 1, kConnectFields, static_cast<int>(std::size(kConnectFields)), false, clock) {}

// The number 2 becomes the "t=" pair, and false drops the comma at the end of the text.
KibanaSession::KibanaSession(Clock clock)
    : Kibana("KibanaSession", 2, kSessionFields, static_cast<int>(std::size(kSessionFields)), false, clock) {}

KibanaMedia::KibanaMedia(Clock clock)
    : Kibana("KibanaMedia", 3, kMediaFields, static_cast<int>(std::size(kMediaFields)), false, clock) {}

KibanaQuic::KibanaQuic(Clock clock)
    : Kibana("KibanaQuic", 6, kQuicFields, static_cast<int>(std::size(kQuicFields)), false, clock) {}

// True keeps the comma after the last pair, unlike the four kinds above.
KibanaDeviceRedirection::KibanaDeviceRedirection(Clock clock)
    : Kibana("KibanaDeviceRedirection", 9, kDeviceRedirectionFields,
             static_cast<int>(std::size(kDeviceRedirectionFields)), true, clock) {}

KibanaSQI::KibanaSQI(Clock clock)
    : Kibana("KibanaSQI", 10, kSQIFields, static_cast<int>(std::size(kSQIFields)), true, clock) {}

KibanaQXSUpdate::KibanaQXSUpdate(Clock clock)
    : Kibana("KibanaQXSUpdate", 19, kQXSUpdateFields, static_cast<int>(std::size(kQXSUpdateFields)), true, clock) {}

void KibanaQXSUpdate::SetValue(int item, uint64_t value) {
    // A constexpr index makes a renamed key a build error; it is 16 here, the ten common fields
    // plus the six rows before "err=".
    constexpr int kErr = FieldIndex(kQXSUpdateFields, "err=");
    // Of the errors, only these three are kept.
    if (!SetItem(item, value) && item == 2)
        Store(kErr, (value == 102 || value == 103 || value == 105) ? static_cast<int32_t>(value) : -1);
}

KibanaSessionHeartbeat::KibanaSessionHeartbeat(Clock clock)
    : Kibana("KibanaSessionHeartbeat", 23, kSessionHeartbeatFields,
             static_cast<int>(std::size(kSessionHeartbeatFields)), true, clock) {}
