// Usage-statistics records: items, refresh, text and sending.
#include "cloud/Kibana.h"

#include <QSysInfo>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>

#include "cloud/ZNBService.h"
#include "common/DeviceIdentity.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "common/Version.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"

namespace {

uint64_t RealNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

ZNBService* MainWindowService() {
    return GetMainWindowService();
}

std::atomic<Kibana::Clock> g_clock{&RealNow};
std::atomic<Kibana::ServiceLookup> g_serviceLookup{&MainWindowService};

bool IsOnceOnly(int sendKind) {
    return sendKind == 0 || sendKind == 1 || sendKind == 2 || sendKind == 8;
}

// Phase duration: end minus start when the phase has a start before its end.
void PhaseDuration(uint64_t& duration, uint64_t start, uint64_t end) {
    if (start != 0 && start < end)
        duration = end - start;
}

// Adds one frame interval; intervals longer than 2 s only move the reference.
void FrameTick(uint64_t now, uint64_t& lastFrame, uint64_t& sum, uint64_t& count, int32_t& fps) {
    const uint64_t interval = now - lastFrame;
    if (interval <= 2000) {
        sum += interval;
        count += 1;
        if (sum != 0)
            fps = static_cast<int32_t>(count * 1000 / sum);
    }
    lastFrame = now;
}

void RunningMean(uint64_t now, uint64_t value, uint64_t& sum, uint64_t& count, int32_t& field) {
    sum += now - value;
    count += 1;
    field = static_cast<int32_t>(sum / count);
}

void Bandwidth(uint64_t now, uint64_t start, uint64_t value, uint64_t& total, uint64_t& field) {
    total += value;
    const uint64_t elapsed = now - start;
    if (elapsed >= 1000)
        field = (total / 1024) / (elapsed / 1000);
    else
        field = total / 1024;
}

}  // namespace

// ---- Common part ----

Kibana::Kibana(const char* name, int32_t type) : name_(name), type_(type) {
    ResetCommon();
}

void Kibana::SetClock(Clock clock) {
    g_clock.store(clock ? clock : &RealNow);
}

uint64_t Kibana::Now() {
    return g_clock.load()();
}

void Kibana::SetServiceLookup(ServiceLookup lookup) {
    g_serviceLookup.store(lookup ? lookup : &MainWindowService);
}

void Kibana::ResetCommon() {
    v_ = 1;
    et_ = 2;
    ev_ = kTeamlineVersion;
    id_.clear();
    os_ = 6;
    ov_.clear();
    oem_ = "Corvantis";
    ssi_ = 0;
    tid_ = 0;
    tt_ = 0;
}

void Kibana::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
}

void Kibana::UpdateCommonInfo() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    id_ = GetDeviceUuid();
    ov_ = GetOsName();
    auto data = GetClientData().lock();
    if (!data)
        return;
    ssi_ = data->GetSessionLogValues().session_id;
    auto team = data->GetTeam(1);
    if (!team)
        team = data->GetTeam(2);
    if (team) {
        tid_ = static_cast<uint32_t>(team->team_id);
        tt_ = static_cast<uint64_t>(static_cast<int64_t>(team->team_type));
    }
}

void Kibana::Dump(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateSessionInfo(server);
    if (GetLogger().Get())
        LOG_INFO("{}", Format());
}

bool Kibana::Send(int sendKind, const ST_SERVERBASE& server) {
    std::string text;
    if (!Prepare(sendKind, server, text))
        return false;
    return SendText(sendKind, text);
}

bool Kibana::Prepare(int sendKind, const ST_SERVERBASE& server, std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (IsOnceOnly(sendKind) && sendCount_ > 0) {
        // Logged under the name of the send it belongs to.
        NAMED_LOG(spdlog::level::debug, "Send", "skip send type {}", sendKind);
        return false;
    }
    ++sendCount_;
    Dump(server);
    text = Format();
    return true;
}

bool Kibana::SendText(int sendKind, const std::string& text) {
    ZNBService* service = g_serviceLookup.load()();
    if (!service)
        return false;
    return service->SendKibanaAPI(sendKind, text);
}

int Kibana::SendCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sendCount_;
}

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
    static const int kCodes[] = {1, 1, 2, 4, 6, 3, 1, 0, 7, 0, 3, 3, 1, 2};
    if (os < 0 || os > 13)
        return 0;
    return kCodes[os];
}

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

bool Kibana::HasValue(int item) const {
    if (item < 0 || item >= static_cast<int>(slots_.size()))
        return false;
    return (valueMask_.load(std::memory_order_relaxed) & (1u << item)) != 0;
}

void Kibana::AppendKey(std::string& out, const char* key) {
    out.append(key);
}

void Kibana::AppendInt(std::string& out, const char* key, int64_t value) {
    out.append(key);
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
    out.push_back(',');
}

void Kibana::AppendUInt(std::string& out, const char* key, uint64_t value) {
    out.append(key);
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
    out.push_back(',');
}

void Kibana::AppendText(std::string& out, const char* key, const std::string& text) {
    out.append(key);
    out.append(text);
    out.push_back(',');
}

void Kibana::AppendTenths(std::string& out, const char* key, double value) {
    out.append(key);
    char buffer[32];
    const int n = snprintf(buffer, sizeof buffer, "%.1f", value);
    out.append(buffer, n > 0 ? static_cast<size_t>(n) : 0u);
    out.push_back(',');
}

const std::string& Kibana::FirstInterface(const ST_SERVERBASE& server, const std::string& keep) {
    return server.interfaces.empty() ? keep : server.interfaces.front().ip_addr;
}

void Kibana::AppendCommon(std::string& out) const {
    AppendInt(out, "v=", v_);
    AppendInt(out, "et=", et_);
    AppendText(out, "ev=", ev_);
    AppendText(out, "id=", id_);
    AppendInt(out, "os=", os_);
    AppendText(out, "ov=", ov_);
    AppendText(out, "oem=", oem_);
    AppendUInt(out, "ssi=", ssi_);
    AppendInt(out, "tid=", static_cast<int32_t>(tid_));
    AppendUInt(out, "tt=", tt_);
}

namespace {
// The last pair of a kind whose text does not end with ",".
void DropTrailingComma(std::string& out) {
    if (!out.empty() && out.back() == ',')
        out.pop_back();
}
}  // namespace

// ---- KibanaConnect ----

KibanaConnect::KibanaConnect() : Kibana("KibanaConnect", 1) {
    ResetOwn();
}

void KibanaConnect::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
    ResetOwn();
}

void KibanaConnect::ResetOwn() {
    s_ = 200;
    sr_ = 20200;
    st_ = 102;
    sv_.clear();
    sid_.clear();
    sp_ = 0;
    so_.clear();
    ct_ = 202;
    r_.clear();
    sip_.clear();
    d1_ = d2_ = d3_ = 0;
    ts1_ = te1_ = ts2_ = te2_ = ts3_ = te3_ = 0;
    rtc_ = 0;
}

void KibanaConnect::SetValue(int item, uint64_t value) {
    NoteValue(item, value);
    switch (item) {
        case 0:
            ts1_ = value;
            break;
        case 1:
            te1_ = value;
            break;
        case 2:
            (value != 0 ? ts2_ : te2_) = Now();
            break;
        case 3:
            (value != 0 ? ts3_ : te3_) = Now();
            break;
        case 4:
            s_ = static_cast<int32_t>(value);
            break;
        case 5:
            sr_ = static_cast<int32_t>(value);
            break;
        case 6:
            ct_ = static_cast<int32_t>(value);
            break;
        default:
            break;
    }
}

void KibanaConnect::UpdateSessionInfo(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateCommonInfo();
    st_ = GetConnectionType(static_cast<uint32_t>(server.kind), static_cast<uint32_t>(server.qxs_type),
                            server.spid.empty());
    sv_ = server.version;
    sid_ = server.dev_uuid;
    sp_ = GetPlatformCode(server.os);
    so_ = server.os_version;
    r_ = FirstInterface(server, r_);
    sip_ = server.pub_ip;
    PhaseDuration(d1_, ts1_, te1_);
    PhaseDuration(d2_, ts2_, te2_);
    PhaseDuration(d3_, ts3_, te3_);
}

std::string KibanaConnect::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string out;
    out.reserve(320);
    AppendCommon(out);
    AppendInt(out, "t=", RecordType());
    AppendInt(out, "s=", s_);
    if (s_ != 200)
        AppendInt(out, "sr=", sr_);
    AppendInt(out, "st=", st_);
    AppendText(out, "sv=", sv_);
    AppendText(out, "sid=", sid_);
    AppendInt(out, "sp=", sp_);
    AppendText(out, "so=", so_);
    AppendInt(out, "ct=", ct_);
    AppendText(out, "r=", r_);
    AppendText(out, "sip=", sip_);
    AppendUInt(out, "d1=", d1_);
    AppendUInt(out, "ts1=", ts1_);
    AppendUInt(out, "te1=", te1_);
    AppendUInt(out, "d2=", d2_);
    AppendUInt(out, "ts2=", ts2_);
    AppendUInt(out, "te2=", te2_);
    AppendUInt(out, "d3=", d3_);
    AppendUInt(out, "ts3=", ts3_);
    AppendUInt(out, "te3=", te3_);
    AppendInt(out, "rtc=", rtc_);
    DropTrailingComma(out);
    return out;
}

// ---- KibanaSession ----

KibanaSession::KibanaSession() : Kibana("KibanaSession", 2) {
    ResetOwn();
}

void KibanaSession::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
    ResetOwn();
}

void KibanaSession::ResetOwn() {
    s_ = 200;
    st_ = 101;
    sv_.clear();
    sid_.clear();
    sp_ = 0;
    so_.clear();
    ct_ = 202;
    r_.clear();
    sip_.clear();
    fps_ = rt_ = ping_ = 0;
    bw_ = 0;
    d_ = rtc_ = 0;
    start_ = lastFrame_ = Now();
    intervalSum_ = frameCount_ = rtSum_ = rtCount_ = pingSum_ = pingCount_ = bytes_ = 0;
}

void KibanaSession::SetValue(int item, uint64_t value) {
    NoteValue(item, value);
    if (item == 6) {
        s_ = static_cast<int32_t>(value);
        return;
    }
    if (item == 7) {
        ct_ = static_cast<int32_t>(value);
        return;
    }
    // The rest keep running sums over several words.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    switch (item) {
        case 1:
            FrameTick(Now(), lastFrame_, intervalSum_, frameCount_, fps_);
            break;
        case 2:
            RunningMean(Now(), value, rtSum_, rtCount_, rt_);
            break;
        case 3:
            RunningMean(Now(), value, pingSum_, pingCount_, ping_);
            break;
        case 4:
            Bandwidth(Now(), start_, value, bytes_, bw_);
            break;
        case 5:
            d_ = static_cast<int32_t>((Now() - start_) / 1000);
            break;
        default:
            break;
    }
}

void KibanaSession::UpdateSessionInfo(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateCommonInfo();
    st_ = GetConnectionType(static_cast<uint32_t>(server.kind), static_cast<uint32_t>(server.qxs_type),
                            server.spid.empty());
    sv_ = server.version;
    sid_ = server.dev_uuid;
    sp_ = GetPlatformCode(server.os);
    so_ = server.os_version;
    r_ = FirstInterface(server, r_);
    sip_ = server.pub_ip;
}

std::string KibanaSession::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string out;
    out.reserve(256);
    AppendCommon(out);
    AppendInt(out, "t=", RecordType());
    AppendInt(out, "s=", s_);
    AppendInt(out, "st=", st_);
    AppendText(out, "sv=", sv_);
    AppendText(out, "sid=", sid_);
    AppendInt(out, "sp=", sp_);
    AppendText(out, "so=", so_);
    AppendInt(out, "ct=", ct_);
    AppendText(out, "r=", r_);
    AppendText(out, "sip=", sip_);
    AppendInt(out, "fps=", fps_);
    AppendInt(out, "rt=", rt_);
    AppendInt(out, "ping=", ping_);
    AppendUInt(out, "bw=", bw_);
    AppendInt(out, "d=", d_);
    AppendInt(out, "rtc=", rtc_);
    DropTrailingComma(out);
    return out;
}

// ---- KibanaMedia ----

KibanaMedia::KibanaMedia() : Kibana("KibanaMedia", 3) {
    ResetOwn();
}

void KibanaMedia::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
    ResetOwn();
}

void KibanaMedia::ResetOwn() {
    sk_ = 4;
    sid_ = 3;
    sp_ = 6;
    mm_ = 0;
    ec_ = 0;
    ft_ = 0;
    start_ = end_ = 0;
}

void KibanaMedia::SetValue(int item, uint64_t value) {
    NoteValue(item, value);
    switch (item) {
        case 1:
            w_ = static_cast<int32_t>(value);
            break;
        case 2:
            h_ = static_cast<int32_t>(value);
            break;
        case 3:
            tf_.Add(static_cast<int32_t>(value));
            break;
        case 4:
            (value != 0 ? start_ : end_) = Now();
            break;
        default:
            break;
    }
}

void KibanaMedia::UpdateSessionInfo(const ST_SERVERBASE&) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateCommonInfo();
    PhaseDuration(tt_, start_, end_);
}

std::string KibanaMedia::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string out;
    out.reserve(200);
    AppendCommon(out);
    AppendInt(out, "t=", RecordType());
    AppendInt(out, "sk=", sk_);
    AppendInt(out, "sid=", sid_);
    AppendInt(out, "sp=", sp_);
    AppendInt(out, "mm=", mm_);
    AppendInt(out, "ec=", ec_);
    AppendInt(out, "w=", w_);
    AppendInt(out, "h=", h_);
    AppendInt(out, "tf=", tf_);
    AppendUInt(out, "tt=", tt_);
    AppendInt(out, "ft=", ft_);
    DropTrailingComma(out);
    return out;
}

// ---- KibanaQuic ----

KibanaQuic::KibanaQuic() : Kibana("KibanaQuic", 6) {
    ResetOwn();
}

void KibanaQuic::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
    ResetOwn();
}

void KibanaQuic::ResetOwn() {
    sp_ = 0;
    sid_.clear();
    sv_.clear();
    st_ = 102;
    tv_ = 3.0;
    ct_ = 0;
    n1_ = n2_ = 9;
    t0_ = 0;
    t_.fill(0);
    ec_ = dc_ = 0;
    r_.clear();
    qip_.clear();
}

void KibanaQuic::SetValue(int item, uint64_t value) {
    NoteValue(item, value);
    if (item == 0)
        ct_ = value;
    else if (item >= 1 && item <= 7)
        t_[static_cast<size_t>(item - 1)] = value;
    else if (item == 8)
        ec_ = value;
    else if (item == 9)
        t0_ = value;
}

void KibanaQuic::SetText(int item, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (item == 1)
        r_ = text;
    else if (item == 2)
        qip_ = text;
}

std::string KibanaQuic::GetText(int item) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (item == 1)
        return r_;
    if (item == 2)
        return qip_;
    return std::string();
}

void KibanaQuic::UpdateSessionInfo(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateCommonInfo();
    sp_ = GetPlatformCode(server.os);
    sid_ = server.dev_uuid;
    sv_ = server.version;
    st_ = GetConnectionType(static_cast<uint32_t>(server.kind), static_cast<uint32_t>(server.qxs_type),
                            server.spid.empty());
}

std::string KibanaQuic::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    static const char* const kT[] = {"t1=", "t2=", "t3=", "t4=", "t5=", "t6=", "t7="};
    std::string out;
    out.reserve(300);
    AppendCommon(out);
    AppendInt(out, "t=", RecordType());
    AppendInt(out, "sp=", sp_);
    AppendText(out, "sid=", sid_);
    AppendText(out, "sv=", sv_);
    AppendInt(out, "st=", st_);
    AppendTenths(out, "tv=", tv_);
    AppendUInt(out, "ct=", ct_);
    AppendUInt(out, "n1=", n1_);
    AppendUInt(out, "n2=", n2_);
    AppendUInt(out, "t0=", t0_);
    for (size_t i = 0; i < t_.size(); ++i)
        AppendUInt(out, kT[i], t_[i]);
    AppendUInt(out, "ec=", ec_);
    AppendUInt(out, "dc=", dc_);
    AppendText(out, "r=", r_);
    AppendText(out, "qip=", qip_);
    DropTrailingComma(out);
    return out;
}

// ---- KibanaDeviceRedirection ----

KibanaDeviceRedirection::KibanaDeviceRedirection() : Kibana("KibanaDeviceRedirection", 9) {
    ResetOwn();
}

void KibanaDeviceRedirection::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
    ResetOwn();
}

void KibanaDeviceRedirection::ResetOwn() {
    sp_ = 0;
    sid_.clear();
    sv_.clear();
    so_.clear();
    car_ = 0;
    tv_ = 0.0;
    vid_.clear();
    pid_.clear();
    items_.fill(0);
}

void KibanaDeviceRedirection::SetValue(int item, uint64_t value) {
    NoteValue(item, value);
    if (item >= 3 && item <= 10)
        items_[static_cast<size_t>(item - 3)] = static_cast<int32_t>(value);
}

void KibanaDeviceRedirection::SetText(int item, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (item == 1)
        vid_ = text;
    else if (item == 2)
        pid_ = text;
}

std::string KibanaDeviceRedirection::GetText(int item) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (item == 1)
        return vid_;
    if (item == 2)
        return pid_;
    return std::string();
}

void KibanaDeviceRedirection::UpdateSessionInfo(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateCommonInfo();
    sp_ = GetPlatformCode(server.os);
    sid_ = server.dev_uuid;
    sv_ = server.version;
    so_ = server.os_version;
    car_ = GetArchitectureCode(QSysInfo::currentCpuArchitecture().toStdString());
    tv_ = 2.0;
}

std::string KibanaDeviceRedirection::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    static const char* const kKeys[] = {"rev=", "uve=", "bcl=", "scl=", "pro=", "ndi=", "ndc=", "ec="};
    std::string out;
    out.reserve(260);
    AppendCommon(out);
    AppendInt(out, "t=", RecordType());
    AppendInt(out, "sp=", sp_);
    AppendText(out, "sid=", sid_);
    AppendText(out, "sv=", sv_);
    AppendText(out, "so=", so_);
    AppendInt(out, "car=", car_);
    AppendTenths(out, "tv=", tv_);
    AppendText(out, "vid=", vid_);
    AppendText(out, "pid=", pid_);
    for (size_t i = 0; i < items_.size(); ++i)
        AppendInt(out, kKeys[i], items_[i]);
    return out;
}

// ---- KibanaSQI ----

KibanaSQI::KibanaSQI() : Kibana("KibanaSQI", 10) {
    ResetOwn();
}

void KibanaSQI::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
    ResetOwn();
}

void KibanaSQI::ResetOwn() {
    sp_ = 0;
    sid_.clear();
    ct_ = 202;
    sv_.clear();
    pi_ = wf_ = wb_ = 0;
    r_.clear();
}

void KibanaSQI::SetValue(int item, uint64_t value) {
    NoteValue(item, value);
    switch (item) {
        case 1:
            ct_ = static_cast<int32_t>(value);
            break;
        case 2:
            pi_ = static_cast<int32_t>(value);
            break;
        case 3:
            wf_ = static_cast<int32_t>(value);
            break;
        case 4:
            wb_ = static_cast<int32_t>(value);
            break;
        default:
            break;
    }
}

void KibanaSQI::UpdateSessionInfo(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateCommonInfo();
    sp_ = GetPlatformCode(server.os);
    sid_ = server.dev_uuid;
    sv_ = server.version;
    r_ = FirstInterface(server, r_);
}

std::string KibanaSQI::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string out;
    out.reserve(200);
    AppendCommon(out);
    AppendInt(out, "t=", RecordType());
    AppendInt(out, "sp=", sp_);
    AppendText(out, "sid=", sid_);
    AppendInt(out, "ct=", ct_);
    AppendText(out, "sv=", sv_);
    AppendInt(out, "pi=", pi_);
    AppendInt(out, "wf=", wf_);
    AppendInt(out, "wb=", wb_);
    AppendText(out, "r=", r_);
    return out;
}

// ---- KibanaQXSUpdate ----

KibanaQXSUpdate::KibanaQXSUpdate() : Kibana("KibanaQXSUpdate", 19) {
    ResetOwn();
}

void KibanaQXSUpdate::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
    ResetOwn();
}

void KibanaQXSUpdate::ResetOwn() {
    st_ = 102;
    sid_.clear();
    sv_.clear();
    scn_.clear();
    at_ = 1;
    tb_ = 1;
    err_ = -1;
    start_ = end_ = 0;
}

void KibanaQXSUpdate::SetValue(int item, uint64_t value) {
    NoteValue(item, value);
    switch (item) {
        case 1:
            (value != 0 ? start_ : end_) = Now();
            break;
        case 2:
            err_ = (value == 102 || value == 103 || value == 105) ? static_cast<int32_t>(value) : -1;
            break;
        case 3:
            st_ = static_cast<int32_t>(value);
            break;
        default:
            break;
    }
}

void KibanaQXSUpdate::SetText(int item, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (item == 1)
        sv_ = text;
    else if (item == 2)
        sid_ = text;
    else if (item == 3)
        scn_ = text;
}

std::string KibanaQXSUpdate::GetText(int item) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (item == 1)
        return sv_;
    if (item == 2)
        return sid_;
    if (item == 3)
        return scn_;
    return std::string();
}

void KibanaQXSUpdate::UpdateSessionInfo(const ST_SERVERBASE&) {
    UpdateCommonInfo();
}

std::string KibanaQXSUpdate::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string out;
    out.reserve(200);
    AppendCommon(out);
    AppendInt(out, "t=", RecordType());
    AppendInt(out, "st=", st_);
    AppendText(out, "sid=", sid_);
    AppendText(out, "sv=", sv_);
    AppendText(out, "scn=", scn_);
    AppendInt(out, "at=", at_);
    AppendInt(out, "tb=", tb_);
    if (err_ != -1)
        AppendInt(out, "err=", err_);
    return out;
}

// ---- KibanaSessionHeartbeat ----

KibanaSessionHeartbeat::KibanaSessionHeartbeat() : Kibana("KibanaSessionHeartbeat", 23) {
    ResetOwn();
}

void KibanaSessionHeartbeat::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ResetCommon();
    ResetOwn();
}

void KibanaSessionHeartbeat::ResetOwn() {
    sid_.clear();
    sv_.clear();
    sp_ = 0;
    sip_.clear();
    ct_ = 202;
    d_ = ping_ = fps_ = 0;
    bw_ = 0;
    r_.clear();
    start_ = lastFrame_ = Now();
    intervalSum_ = frameCount_ = pingSum_ = pingCount_ = bytes_ = 0;
}

void KibanaSessionHeartbeat::SetValue(int item, uint64_t value) {
    NoteValue(item, value);
    if (item == 5) {
        ct_ = static_cast<int32_t>(value);
        return;
    }
    // The rest keep running sums over several words.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    switch (item) {
        case 1:
            FrameTick(Now(), lastFrame_, intervalSum_, frameCount_, fps_);
            break;
        case 2:
            RunningMean(Now(), value, pingSum_, pingCount_, ping_);
            break;
        case 3:
            Bandwidth(Now(), start_, value, bytes_, bw_);
            break;
        case 4:
            d_ = static_cast<int32_t>((Now() - start_) / 1000);
            break;
        default:
            break;
    }
}

void KibanaSessionHeartbeat::UpdateSessionInfo(const ST_SERVERBASE& server) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateCommonInfo();
    sid_ = server.dev_uuid;
    sv_ = server.version;
    sp_ = GetPlatformCode(server.os);
    sip_ = server.pub_ip;
    r_ = FirstInterface(server, r_);
}

std::string KibanaSessionHeartbeat::Format() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string out;
    out.reserve(220);
    AppendCommon(out);
    AppendInt(out, "t=", RecordType());
    AppendText(out, "sid=", sid_);
    AppendText(out, "sv=", sv_);
    AppendInt(out, "sp=", sp_);
    AppendText(out, "sip=", sip_);
    AppendInt(out, "ct=", ct_);
    AppendInt(out, "d=", d_);
    AppendInt(out, "ping=", ping_);
    AppendInt(out, "fps=", fps_);
    AppendUInt(out, "bw=", bw_);
    AppendText(out, "r=", r_);
    return out;
}
