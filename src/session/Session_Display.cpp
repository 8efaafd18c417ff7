// Display, monitor and streamer commands: what the user steers from the
// session window (frame rate, cursor, blank screen, input lock, monitor and
// terminal-session choice, video profile), the start-up commands, the
// one-window/multi-window layout, and the agent's queries and notices.
#include <QMetaObject>
#include <cstdio>
#include <cstring>

#include "common/DeviceIdentity.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "common/Version.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "media/MediaPlayer.h"
#include "session/MultiMonitorInfo.h"
#include "session/Session.h"

using namespace sessionwire;

namespace {
// Display id for the layout with one window per monitor. In command 23 it travels as a uint32_t,
// so -2 goes out as 4294967294.
constexpr int kAllMonitorsOneWindowEach = -2;
// Total number of tries, the first included. They follow each other without a pause.
constexpr int kSendAttempts = 3;
}  // namespace

uint8_t Session::RemoteOsType() const { return static_cast<uint8_t>(connectionInfo.server.os); }

// ---- Senders of the window ----

void Session::SendFrameRateChange(int fps) {
    // The rate goes into both parameters, just as GatherCommandSessionSettings sends the first
    // one.
    SendCommandMsg(2, static_cast<uint32_t>(fps), static_cast<uint32_t>(fps));
}

void Session::SendShowRemoteCursor(bool on) { SendCommandMsg(3, on ? 1 : 0, 0); }

// Command 23 is shared by several actions: param1 picks the action (4 terminal session, 5 monitor,
// 6 blank screen, 7 input lock, 11 video profile) and param2 carries its value.
void Session::SendBlankScreen(bool on) { SendCommandMsg(23, 6, on ? 1 : 0); }

void Session::SendLockInput(bool on) { SendCommandMsg(23, 7, on ? 1 : 0); }

// Moves the session to one display, or to one window per monitor when given -2. The layout is
// settled first, then the stored state changes, then the window is told, and the agent gets its
// command last.
void Session::SwitchMonitor(int displayId) {
    const bool multi = displayId == kAllMonitorsOneWindowEach;
    const std::weak_ptr<Session> self = weak_from_this();
    // Only a change of layout needs this step. Going from display 1 to 2 in one window skips it,
    // while going from 1 to -2 runs DoTMMMode(1). The old mode is compared here, before
    // multiWindowMode is overwritten below.
    if (multi != IsMultiWindowMode()) {
        // The lambda captures by reference, so it has to run before this function returns. The
        // posted call in DoTMMMode captures by value instead.
        CallHost([&](ISessionHost& host) {
            host.RenderWindow_UpdateActiveDispID(self, GetMainDisplayID());
        });
        DoTMMMode(multi ? 1 : 0);
    }
    multiWindowMode.store(multi ? 1 : 0);
    selectedMonitor.store(displayId);
    CallHost([&](ISessionHost& host) { host.RenderWindow_UpdateActiveDispID(self, displayId); });
    SendCommandMsg(23, 5, static_cast<uint32_t>(displayId));
}

void Session::SwitchToNextMonitor() {
    // Display 1 is the fallback while no monitor list has arrived.
    int next = 1;
    {
        // The lock covers just the reading of monitorInfo and is released before the host is
        // called or anything is sent. DoTMMMode takes the same mutex, so holding it further down
        // would deadlock.
        std::lock_guard<std::mutex> lock(displayMutex);
        // The cast turns negative ids into large numbers, -2 into 4294967294. Ids below
        // kMonitorAllWindows move on to the next monitor, and the rest start again at the first
        // one.
        const uint32_t selected = static_cast<uint32_t>(selectedMonitor.load());
        if (monitorInfo) {
            next = static_cast<int>(selected < kMonitorAllWindows ? monitorInfo->GetNextMonitorID()
                                                                  : monitorInfo->GetFirstMonitorID());
        }
    }
    const bool multi = next == kAllMonitorsOneWindowEach;
    const std::weak_ptr<Session> self = weak_from_this();
    if (multi != IsMultiWindowMode()) {
        CallHost([&](ISessionHost& host) {
            host.RenderWindow_UpdateActiveDispID(self, GetMainDisplayID());
        });
        DoTMMMode(multi ? 1 : 0);
    }
    multiWindowMode.store(multi ? 1 : 0);
    // The pick is also kept in the client data. If that object is gone, the switch still goes
    // ahead, only unsaved.
    if (auto data = GetClientData().lock())
        data->SetServerMonitor(deviceId, next);
    selectedMonitor.store(next);
    CallHost([&](ISessionHost& host) { host.RenderWindow_UpdateActiveDispID(self, next); });
    SendCommandMsg(23, 5, static_cast<uint32_t>(next));
}

// A terminal session is shown in the one-window layout, so multi-window mode is left first and the
// main display becomes the selected one. The agent then gets just the session command, with no
// separate monitor command.
void Session::SwitchTerminalSession(int sessionId) {
    if (IsMultiWindowMode()) {
        // Read once, so the window and selectedMonitor are given the same id.
        const int mainId = GetMainDisplayID();
        const std::weak_ptr<Session> self = weak_from_this();
        CallHost([&](ISessionHost& host) { host.RenderWindow_UpdateActiveDispID(self, mainId); });
        DoTMMMode(0);
        multiWindowMode.store(0);
        selectedMonitor.store(mainId);
    }
    SendCommandMsg(23, 4, static_cast<uint32_t>(sessionId));
}

// With send false this just records the value: no command, no saved setting, and streamerSettings
// stays as it was. With send true the result tells whether the command went out.
bool Session::SetVideoPerformanceProfile(const uint32_t& profile, bool send) {
    if (!send) {
        videoQualityProfile.store(static_cast<int32_t>(profile));
        return true;
    }
    // Sending comes before every local change, so a failed send leaves the previous profile in
    // place everywhere.
    if (!SendCommandMsg(23, 11, profile)) {
        LOG_ERROR("[{}({})] Failed to send command - profile: {} ", computerName, deviceId,
                  profile);
        return false;
    }
    LOG_INFO("[{}({})] Switch profile to : {} ", computerName, deviceId, profile);
    if (auto settings = GetUserSettings().lock()) {
        // The key includes the account group and the device id, so the choice belongs to this
        // computer under this account group.
        settings->SetValue(UserSettings::ComputerKey(AccountGroup(), QStringLiteral("VideoQuality"),
                                                     QString::fromStdString(deviceId)),
                           static_cast<int>(profile));
    }
    videoQualityProfile.store(static_cast<int32_t>(profile));
    {
        // The user's pick is the streamer's profile from now on: a streamer
        // that does not report its settings again still shows it.
        std::lock_guard<std::mutex> lock(displayMutex);
        streamerSettings.videoProfile = static_cast<int>(profile);
    }
    return true;
}

// ---- Start-up and layout ----

int Session::GatherCommandSessionSettings() {
    // The result is 0 on success, 375 when feature 1 is not supported, and otherwise the last
    // error code from SendData.
    if (!IsFeatureSupported(1))
        return 375;
    // Encodes the command once and sends the same bytes up to three times, stopping at the first
    // 0. It uses SendData directly because the caller passes that error code on.
    auto sendWithRetries = [this](int type, uint32_t p1, uint32_t p2) {
        CommandMsg msg;
        msg.type = static_cast<uint16_t>(type);
        msg.param1 = p1;
        msg.param2 = p2;
        uint8_t wire[kCommandSize];
        EncodeCommand(msg, wire);
        int r = 0;
        for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
            r = SendData(4, wire, kCommandSize);
            if (r == 0)
                return 0;
        }
        return r;
    };
    // If this command fails on every try, the function ends here and the frame rate is not sent.
    int r = sendWithRetries(4, 0, 0);
    if (r != 0) {
        LOG_ERROR("[{}({})] Failed to send getting cursor blending capability command",
                  computerName, deviceId);
        return r;
    }
    const uint32_t fps = static_cast<uint32_t>(GetAllowedFrameRate());
    r = sendWithRetries(2, fps, fps);
    if (r != 0) {
        LOG_ERROR("[{}({})] send update FPS command msg fail", computerName, deviceId);
        return r;
    }
    return 0;
}

// Tells the host how many windows the layout needs. With two main monitors the count is 2 in
// multi-window mode and 1 otherwise; without a monitor list, multi-window mode gives 0. The result
// is true even when feature 25 is missing and nothing is posted.
bool Session::DoTMMMode(const int& multiWindow) {
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        if (monitorInfo)
            monitorInfo->GetMainMonitorIDs(ids);
    }
    if (IsFeatureSupported(25)) {
        const int count = multiWindow != 0 ? static_cast<int>(ids.size()) : 1;
        const std::weak_ptr<Session> self = weak_from_this();
        // The posted call holds its own copies, since it may run after this function has returned.
        // The weak pointer does not keep the session alive for it.
        PostToHostMerged(HostCall::kMonitorMode,
                         [self, count](ISessionHost& host) { host.DoTMMMode_slot(self, count); });
    }
    return true;
}

// Brings the selected display in line with the saved one, or with the agent's active one if the
// saved id is not in the monitor list. Returns true only when a switch command was issued. Saved
// 2, listed, with 1 active sends 2; saved 3, not listed, falls back to 1 and sends nothing.
bool Session::VerifyTMMMode() {
    auto data = GetClientData().lock();
    if (!data)
        return false;
    int remoteActive = 0;
    bool listed = false;
    int candidate = data->GetServerTmmValue(deviceId);
    {
        std::lock_guard<std::mutex> lock(displayMutex);
        if (monitorInfo) {
            remoteActive = static_cast<int>(monitorInfo->ActiveDisplayId());
            listed = monitorInfo->HasMonitor(candidate);
        }
    }
    LOG_DEBUG("[{}({})] TMM info active ID ({})..", computerName, deviceId, remoteActive);
    LOG_DEBUG("[{}({})] Using saved active ID ({})..", computerName, deviceId, candidate);
    if (!listed) {
        candidate = remoteActive;
        LOG_DEBUG("[{}({})] Use valid active ID ({})..", computerName, deviceId, candidate);
    }
    auto player = mediaPlayer;
    // The display stays the same, but the layout is still posted to the host and the running video
    // streams are stopped.
    if (candidate == selectedMonitor.load()) {
        DoTMMMode(multiWindowMode.load());
        if (player)
            player->StopAllVideoStreams();
        return false;
    }
    const int old = selectedMonitor.load();
    LOG_DEBUG("[{}({})] change Display ID ({}) >> ({}) TMM({})..", computerName, deviceId,
              old == kUnsetDisplayId ? -1 : old, candidate, remoteActive);
    selectedMonitor.store(candidate);
    activeDisplayId.store(candidate);
    multiWindowMode.store(candidate == kAllMonitorsOneWindowEach ? 1 : 0);
    DoTMMMode(multiWindowMode.load());
    if (player)
        player->StopAllVideoStreams();
    // The agent already shows this display, so no command is needed and the saved choice is left
    // alone.
    if (candidate == remoteActive)
        return false;
    LOG_DEBUG("[{}({})] Session send command ({})..", computerName, deviceId, candidate);
    data->SetServerMonitor(deviceId, candidate);
    const std::weak_ptr<Session> self = weak_from_this();
    CallHost([&](ISessionHost& host) { host.RenderWindow_UpdateActiveDispID(self, candidate); });
    SendCommandMsg(23, 5, static_cast<uint32_t>(candidate));
    return true;
}

// ---- The agent's queries and notices ----

void Session::HandleCursorBlendMsg(const CommandMsg* msg) {
    // Remote cursor drawing needs both sides: the agent's capability in param1 and local flag 16.
    // If either is missing the answer is command 14 and feature 10 is switched off.
    if (!msg)
        return;
    const bool remoteCan = msg->param1 != 0;
    auto data = GetClientData().lock();
    const bool localAllowed = data && data->TestLocalFlag(16);
    const bool use = remoteCan && localAllowed;
    LOG_LIMITED_INFO("[{}({})] Support remote cursor : ({}:{}:{})", computerName, deviceId, remoteCan,
             localAllowed, use);
    if (use) {
        SendCommandMsg(13, 0, 0);
        ClientDataServer record = serverInfo;
        if (data)
            data->GetServerInfo(connectionInfo.server.kind == 3 ? shareToken : deviceId, record);
        // After command 13 accepts the feature, the view setting stored for this computer decides
        // whether the cursor is shown.
        SendCommandMsg(3, record.view.show_remote_cursor ? 1 : 0, 0);
    } else {
        SendCommandMsg(14, 0, 0);
    }
    SetFeature(10, use);
}

void Session::HandleClientInfoQuery(const CommandMsg* msg) {
    if (!msg)
        return;
    // The item number is echoed in the reply, so the agent can match the answer to its question.
    const uint32_t item = msg->param1;
    std::string text;
    auto data = GetClientData().lock();
    ClientDataServer record = serverInfo;
    // Only items 10 and 11 read the record, so the others skip the lookup. Kind 3 connections are
    // looked up by share token, the rest by device id.
    if (data && (item == 10 || item == 11))
        data->GetServerInfo(connectionInfo.server.kind == 3 ? shareToken : deviceId, record);
    switch (item) {
    case 0: text = GetDeviceUuid(); break;
    case 2: text = kTeamlineVersion; break;
    case 3: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%d", 6);
        text = buf;
        break;
    }
    case 8:
        if (data)
            text = data->GetLoginInfo().account_name;
        break;
    case 9:
        if (data)
            text = data->GetTeamDisplayName(static_cast<int>(connectionInfo.server.kind));
        break;
    case 10: text = record.token_flags.text; break;
    case 11: text = record.token_flags.flag2 != 0 ? "1" : "0"; break;
    default: break;
    }
    // An unknown item or an empty value still gets a reply, without a payload: item 5 is answered
    // with 6, 5, 0. The text is sent without its closing zero.
    if (text.empty())
        SendCommandMsg(6, item, 0);
    else
        SendCommandMsg(6, item, 0, text.data(), static_cast<uint32_t>(text.size()));
}

void Session::HandleStreamerReqMsg(const CommandMsg* msg) {
    if (!msg)
        return;
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_STREAMER_REQUEST :{}", computerName, deviceId,
             msg->param1);
    // Request 7 is the only one acted on; others are just logged. A session that is closing shows
    // no notice.
    if (msg->param1 == 7 && !closingFlag.load()) {
        const std::weak_ptr<Session> self = weak_from_this();
        CallHost([&](ISessionHost& host) {
            host.RenderWindow_ShowUI(self, SESSION_NOTIFY_UI_LOGIN_NOTICE, msg->param2);
        });
    }
}

void Session::HandleClientUACStatus(const CommandMsg* msg) {
    if (!msg)
        return;
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_UAC_STATUS : {} - {}", computerName, deviceId,
             msg->param1, msg->param2);
    // The window receives param1; param2 appears only in the log.
    if (!closingFlag.load()) {
        const std::weak_ptr<Session> self = weak_from_this();
        CallHost([&](ISessionHost& host) {
            host.RenderWindow_ShowUI(self, SESSION_NOTIFY_UI_UAC_STATUS, msg->param1);
        });
    }
}
