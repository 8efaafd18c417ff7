// Input forwarding: the session window's mouse, wheel and key events become
// 12-byte input records; Ctrl-Alt-Del, navigation actions, typed text and
// the clipboard typed as key strokes; the agent's paste-as-keystrokes switch.
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/Logger.h"
#include "constants/Keymap.h"
#include "session/Clipboard.h"
#include "core/GlobalObjects.h"
#include "core/Xcb.h"
#include "session/Session.h"

namespace {

// The remote agent's OS type whose extended keys are identified by their
// virtual-key code alone.
constexpr int kOsTypeVirtualKeysOnly = 3;
constexpr size_t kMaxTypedBytes = 80;

void PutLE32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

// The wire form of one record: three little-endian u32 fields.
void EncodeInput(uint32_t kind, uint32_t param, uint32_t data, uint8_t out[12]) {
    PutLE32(out, kind);
    PutLE32(out + 4, param);
    PutLE32(out + 8, data);
}

// floor(v / 8 + 0.5) as a 16-bit two's-complement value.
uint32_t WheelSteps(int eighths) {
    const int steps = static_cast<int>(std::floor(eighths / 8.0 + 0.5));
    return static_cast<uint16_t>(static_cast<int16_t>(steps));
}

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
size_t WholeUtf8Prefix(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text.size();
    size_t cut = limit;
    // Step back over continuation bytes to the lead byte of the sequence
    // that the limit falls into.
    size_t lead = cut;
    while (lead > 0 && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80)
        --lead;
    if (lead == cut)
        return cut;  // the limit falls on a boundary
    const uint8_t b = static_cast<uint8_t>(text[lead]);
    size_t len = 1;
    if ((b & 0xE0) == 0xC0)
        len = 2;
    else if ((b & 0xF0) == 0xE0)
        len = 3;
    else if ((b & 0xF8) == 0xF0)
        len = 4;
    return lead + len <= cut ? lead + len : lead;
}

}  // namespace

int Session::GetInputKind(const QEvent* event) {
    if (!event)
        return 0;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease: {
        const bool press = event->type() == QEvent::MouseButtonPress;
        switch (static_cast<const QMouseEvent*>(event)->button()) {
        case Qt::LeftButton:
            return press ? 5 : 6;
        case Qt::RightButton:
            return press ? 8 : 9;
        case Qt::MiddleButton:
            return press ? 14 : 15;
        default:
            return 10;
        }
    }
    case QEvent::MouseMove:
        return 10;
    case QEvent::KeyPress:
        return 1;
    case QEvent::KeyRelease:
        return 2;
    default:
        return 0;
    }
}

void Session::OnInputEvent(QEvent* event, int value) {
    if (!event)
        return;
    uint8_t wire[12];
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
        EncodeInput(static_cast<uint32_t>(GetInputKind(event)), 0, static_cast<uint32_t>(value),
                    wire);
        // Only a move may be merged or dropped on a stalled link.
        SendOrQueue(0, wire, sizeof wire, event->type() == QEvent::MouseMove);
        return;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        const uint32_t keysym = key->nativeVirtualKey();
        const uint32_t kind = static_cast<uint32_t>(GetInputKind(event));
        std::shared_ptr<Xcb> x = xcb.lock();
        KeycodeScanCodeFn fallback;
        if (x)
            fallback = [&x](uint8_t keycode) { return x->get_scancode(keycode); };
        const ScanCodeLookup found =
            LookupScanCode(static_cast<int32_t>(keysym), key->nativeScanCode(), fallback);
        uint32_t param = 0;
        uint32_t data = KeyInputFlagWord(found.scanCode);
        // Only where the scan code came from: the key itself could be part
        // of a password.
        LOG_TRACE("key scan code from {}", found.source);
        if (IsExtendedKey(keysym)) {
            param = KeysymToVirtualKey(keysym);
            if (connectionInfo.server.os == kOsTypeVirtualKeysOnly)
                data = 0;
            else
                data |= 0x01000000u;
        } else {
            data |= 0x02000000u;
        }
        // Every key held is remembered by the physical key, so each one is
        // released once if the window loses activation while it is down: its
        // keysym may differ between press and release (Shift let go first).
        const uint32_t keycode = key->nativeScanCode();
        const uint64_t held = keycode != 0 ? (uint64_t{1} << 32) | keycode : keysym;
        auto at = std::lower_bound(
            heldKeys.begin(), heldKeys.end(), held,
            [](const std::pair<uint64_t, std::array<uint32_t, 3>>& entry, uint64_t k) {
                return entry.first < k;
            });
        const bool known = at != heldKeys.end() && at->first == held;
        if (kind == 1) {
            if (known)
                at->second = {kind, param, data};
            else
                heldKeys.insert(at, {held, {kind, param, data}});
        } else if (known) {
            heldKeys.erase(at);
        } else {
            // The press went elsewhere (Esc closing a menu, a key held when
            // the window came up) or was already released for the user: a
            // lone release would reach a remote program that never saw
            // the key go down.
            LOG_TRACE("key release without its press dropped");
            return;
        }
        EncodeInput(kind, param, data, wire);
        SendData(0, wire, sizeof wire);
        return;
    }
    case QEvent::Enter:
        SendEnterDisplay(value);
        return;
    case QEvent::WindowDeactivate: {
        // Released in place of the user, who let go while another window
        // had the keyboard.
        std::vector<std::pair<uint64_t, std::array<uint32_t, 3>>> held;
        held.swap(heldKeys);
        for (const auto& entry : held) {
            EncodeInput(2, entry.second[1], entry.second[2], wire);
            SendData(0, wire, sizeof wire);
        }
        return;
    }
    case QEvent::Wheel: {
        const QPoint delta = static_cast<QWheelEvent*>(event)->angleDelta();
        const uint32_t param = (WheelSteps(-delta.y()) << 16) | WheelSteps(delta.x());
        EncodeInput(11, param, 0, wire);
        SendData(0, wire, sizeof wire);
        return;
    }
    default:
        return;
    }
}

bool Session::IsExtendedKey(uint32_t keysym) {
    if (keysym >= 0xFF50 && keysym <= 0xFF7F)
        return true;
    switch (keysym) {
    case 0xFFFF:
    case 0xFF8D:
    case 0xFFAF:
    case 0xFFE4:
    case 0xFFEA:
    case 0xFFEB:
    case 0xFE03:
        return true;
    default:
        break;
    }
    if (connectionInfo.server.os == kOsTypeVirtualKeysOnly &&
        ((keysym >= 0xFFB0 && keysym <= 0xFFB9) || keysym == 0xFFAE))
        return true;
    return false;
}

uint32_t Session::KeysymToVirtualKey(uint32_t keysym) {
    const bool os3 = connectionInfo.server.os == kOsTypeVirtualKeysOnly;
    if (keysym >= 0xFFB0 && keysym <= 0xFFB9)
        return 96 + (keysym - 0xFFB0);
    if (keysym >= 0xFFBE && keysym <= 0xFFC9)
        return 112 + (keysym - 0xFFBE);
    switch (keysym) {
    case 0xFE03: return 165;
    case 0xFF08: return 8;
    case 0xFF09: return 9;
    case 0xFF0B: return 12;
    case 0xFF0D: return 13;
    case 0xFF13: return 19;
    case 0xFF14: return 145;
    case 0xFF1B: return 27;
    case 0xFF26: return 21;
    case 0xFF50: return 36;
    case 0xFF51: return 37;
    case 0xFF52: return 38;
    case 0xFF53: return 39;
    case 0xFF54: return 40;
    case 0xFF55: return 33;
    case 0xFF56: return 34;
    case 0xFF57: return 35;
    case 0xFF61: return 44;
    case 0xFF62: return 43;
    case 0xFF63: return 45;
    case 0xFF67: return 18;
    case 0xFF6A: return 47;
    case 0xFF7F: return 144;
    case 0xFF8D: return 13;
    case 0xFF95: return 103;
    case 0xFF96: return 100;
    case 0xFF97: return 104;
    case 0xFF98: return 102;
    case 0xFF99: return 98;
    case 0xFF9A: return 105;
    case 0xFF9B: return 99;
    case 0xFF9C: return 97;
    case 0xFF9E: return 96;
    case 0xFFAA: return 106;
    case 0xFFAB: return 107;
    case 0xFFAC: return 108;
    case 0xFFAD: return 109;
    case 0xFFAE: return 110;
    case 0xFFAF: return 111;
    case 0xFFE1: return os3 ? 160 : 16;
    case 0xFFE2: return os3 ? 161 : 16;
    case 0xFFE3: return os3 ? 162 : 17;
    case 0xFFE4: return os3 ? 163 : 17;
    case 0xFFE5: return 20;
    case 0xFFE9: return 164;
    case 0xFFEA: return 165;
    case 0xFFEB: return 91;
    case 0xFFEC: return 92;
    case 0xFFFF: return 46;
    default: return keysym;
    }
}

void Session::SendEnterDisplay(int displayId) {
    SendCommandMsg(26, static_cast<uint32_t>(displayId), 0);
}

void Session::SendCAD() {
    uint8_t wire[12];
    EncodeInput(66, 0, 1, wire);
    if (!SendInputEvent(wire, sizeof wire))
        LOG_ERROR("[{}({})] Send control message failed..", computerName, deviceId);
}

void Session::SendAndroidAction(int action) {
    uint8_t wire[12];
    EncodeInput(66, 2, static_cast<uint32_t>(action), wire);
    if (!SendInputEvent(wire, sizeof wire))
        LOG_ERROR("[{}({})] Send control message failed..", computerName, deviceId);
}

bool Session::SendUserKey(const std::string& text) {
    if (text.empty()) {
        LOG_ERROR("[{}({})] Empty object pointer or data info.", computerName, deviceId);
        return false;
    }
    // The count only: the text may be a password.
    LOG_DEBUG("[{}({})] Send USER1 keys - {} bytes", computerName, deviceId, text.size());
    uint8_t wire[12];
    for (char c : text) {
        // Widened as a signed byte: the agent expects 0xC3 as 0xFFFFFFC3.
        const uint32_t data = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
        EncodeInput(64, 0, data, wire);
        if (!SendInputEvent(wire, sizeof wire)) {
            LOG_ERROR("[{}({})] Send control message failed..", computerName, deviceId);
            return false;
        }
        const std::chrono::nanoseconds pause(10000000);
        if (timing.typingSleep)
            timing.typingSleep(pause);
        else
            std::this_thread::sleep_for(pause);
    }
    return true;
}

bool Session::SendCBKeyStrokesToSessions() {
    std::shared_ptr<Clipboard> cb = clipboard.lock();
    if (!cb) {
        LOG_ERROR("Failed to send CB info to session due to the empty CB object.");
        return false;
    }
    std::string text;
    if (cb->GetText(text) == 0 || text.empty())
        return false;
    std::string typed;
    typed.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\n')
            typed += "\r\n";
        else
            typed += c;
        if (typed.size() > kMaxTypedBytes + 4)
            break;
    }
    // Cut back to whole characters: half a character would type garbage.
    typed.resize(WholeUtf8Prefix(typed, kMaxTypedBytes));
    // The pause between characters would hold every window for the whole
    // paste: the typing runs on a thread of its own, one paste at a time.
    if (typingPaste.exchange(true)) {
        LOG_INFO("[{}({})] A paste is still being typed.", computerName, deviceId);
        return false;
    }
    JoinTypingThread();  // the last paste's thread, which has ended
    typingThread = std::thread([this, typed] {
        SendUserKey(typed);
        typingPaste.store(false);
    });
    return true;
}

void Session::JoinTypingThread() {
    if (typingThread.joinable() && typingThread.get_id() != std::this_thread::get_id())
        typingThread.join();
}

void Session::HandlePasteAsKeystrokeMsg(const CommandMsg* msg) {
    if (!msg)
        return;
    LOG_DEBUG("[{}({})] Command CMD_DESKTOP_TYPE_PASTE_KEYSTROKE_CONTROL : {}", computerName,
              deviceId, msg->param1);
    pasteAsKeystrokes.store(msg->param1 != 0);
}
