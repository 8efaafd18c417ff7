/*
 * Turns the device list and the attached list into one session's records, and picks the next
 * device to redirect automatically. UpdateUSBList parses the attached list first because
 * ParseUSBInfo looks up holders in it, then swaps both results in. The automatic-redirection list
 * lives apart from them and outlasts Clear and list updates; GetRequestAutoRedirectID reads it and
 * UpdateAutoRedirectResponse marks entries as answered. Public methods lock the non-recursive
 * mutex themselves, so none may be called while it is held.
 */
#include "usb/RemoteUSBInfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <algorithm>
#include <sstream>

#include "common/Logger.h"

namespace {

// Parses a top-level object; false (logged) on a parse error.
bool ParseObject(const char* function, const std::string& text, QJsonObject& out) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError) {
        if (auto logger = GetLogger().Get())
            logger->error("[{}] [RemoteUSB] Failed to parse json data.. {}", function,
                          error.errorString().toStdString());
        return false;
    }
    // Valid JSON with an array at the top also returns true, with an empty object; callers then
    // find no key and count zero entries.
    out = document.object();
    return true;
}

// A JSON number truncated toward zero into int32 (0 when not a number, and
// clamped where the value does not fit).
int32_t NumberField(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // Only NaN differs from itself. This test and the two limits must precede the cast, since
    // converting an out-of-range double to int32 is undefined.
    if (!(d == d))
        return 0;
    if (d >= 2147483647.0)
        return 2147483647;
    // The minimum is written as a difference because 2147483648 does not fit an int.
    if (d <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int32_t>(d);
}

// A JSON integer: a number without a fraction, else 0.
int32_t IntegerField(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // Unlike NumberField, nothing is rounded or clamped: 2.5 gives 0 here and 2 there, and
    // 3000000000 gives 0 here and 2147483647 there.
    if (d != static_cast<double>(static_cast<int64_t>(d)) || d > 2147483647.0 || d < -2147483648.0)
        return 0;
    return static_cast<int32_t>(d);
}

// A missing key or a value that is not a string gives "".
std::string StringField(const QJsonObject& object, const char* key) {
    return object.value(key).toString().toStdString();
}

}  // namespace

RemoteUSBInfo::~RemoteUSBInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.clear();
    attached_.clear();
    autoRedirect_.clear();
}

// Leaves autoRedirect_ with its states, so devices already answered are not requested again when a
// new list arrives.
void RemoteUSBInfo::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.clear();
    attached_.clear();
}

int RemoteUSBInfo::UpdateUSBList(const std::string& usbList, const std::string& attachedList) {
    // The new list is made aside and put in place at once: the redirection
    // dialog reads the list on the GUI thread while a new one arrives, and
    // must find the old list or the new one, never an empty or half-made one
    // (a device missing there is moved to neither list).
    RemoteUSBInfo fresh;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The copy is needed because ParseUSBInfo, run on fresh, sets each record's autoRedirect
        // flag from fresh's own list.
        fresh.autoRedirect_ = autoRedirect_;
    }
    fresh.ParseAttachedList(attachedList);
    const int count = fresh.ParseUSBInfo(usbList);
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the two maps change places; autoRedirect_ stays, so answers that came in during parsing
    // are kept. The lock is released before fresh is destroyed, so the old maps are freed outside
    // it.
    devices_.swap(fresh.devices_);
    attached_.swap(fresh.attached_);
    return count;
}

// Adds to attached_ without clearing it first. The result counts non-empty objects, including
// those SetAttachedUUID refuses for lack of an id.
int RemoteUSBInfo::ParseAttachedList(const std::string& text) {
    if (text.empty())
        return 0;
    QJsonObject root;
    if (!ParseObject("ParseAttachedList", text, root))
        return 0;
    if (!root.contains("attached_list"))
        return 0;
    int count = 0;
    for (const QJsonValue& item : root.value("attached_list").toArray()) {
        const QJsonObject entry = item.toObject();
        if (entry.isEmpty())
            continue;
        SetAttachedUUID(StringField(entry, "hardware_id"), StringField(entry, "attachedUUID"));
        ++count;
    }
    return count;
}

int RemoteUSBInfo::ParseUSBInfo(const std::string& text) {
    if (text.empty())
        return 0;
    QJsonObject root;
    if (!ParseObject("ParseUSBInfo", text, root))
        return 0;
    const QJsonValue array = root.value("device_array");
    if (!array.isArray())
        return 0;
    int count = 0;
    for (const QJsonValue& item : array.toArray()) {
        const QJsonObject device = item.toObject();
        if (device.isEmpty())
            continue;
        // A missing "support", or one that is not a JSON boolean, counts as unsupported.
        if (device.value("support").toBool(false) != true)
            continue;
        auto info = std::make_shared<ST_USB_UI_INFO>();
        info->hardwareId = StringField(device, "hardware_id");
        info->productName = StringField(device, "product_name");
        info->manufacturer = StringField(device, "manufacturer");
        info->vendorId = NumberField(device, "vendor_id");
        info->productId = NumberField(device, "product_id");
        info->deviceClass = NumberField(device, "class");
        info->deviceSubClass = NumberField(device, "subclass");
        info->deviceVersion = NumberField(device, "device_version");
        info->deviceProtocol = NumberField(device, "protocol");
        info->usbVersion = NumberField(device, "usb_version");
        info->numInterfaces = IntegerField(device, "num_interfaces");
        info->numConfigurations = IntegerField(device, "num_configurations");
        info->attached = device.value("attached").toBool(false);
        // The holder is looked up only for devices the list itself reports as attached;
        // attachedUUID stays empty when no session is recorded for one.
        if (info->attached)
            GetAttachedUUID(info->hardwareId, info->attachedUUID);
        info->autoRedirect = IsAutoRedirect(info->hardwareId);
        // Stored only once fully filled in, because other threads can reach the record from then
        // on. A repeated hardware id is counted again although AddUSBInfo keeps the first record.
        AddUSBInfo(info);
        ++count;
    }
    return count;
}

bool RemoteUSBInfo::AddUSBInfo(const std::shared_ptr<ST_USB_UI_INFO>& info) {
    if (!info)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.emplace(info->hardwareId, info).second;
}

// Returns a copy of the map that shares its records, so a caller can walk it without the lock
// while UpdateUSBList swaps in a new one.
RemoteUSBInfo::USBInfoMap RemoteUSBInfo::GetUSBInfoList() {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

std::shared_ptr<RemoteUSBInfo::ST_USB_UI_INFO> RemoteUSBInfo::GetUSBInfo(
    const std::string& hardwareId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = devices_.find(hardwareId);
    return found == devices_.end() ? nullptr : found->second;
}

bool RemoteUSBInfo::GetAttachedUUID(const std::string& hardwareId, std::string& uuid) {
    uuid.clear();
    if (hardwareId.empty())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = attached_.find(hardwareId);
    if (found != attached_.end())
        uuid = found->second;
    return !uuid.empty();
}

// An empty uuid removes the entry, and returns false if there was none. attached_ therefore never
// holds an empty id or holder, which lets GetRequestAutoRedirectID test for the key alone.
bool RemoteUSBInfo::SetAttachedUUID(const std::string& hardwareId, const std::string& uuid) {
    if (hardwareId.empty())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = attached_.find(hardwareId);
    if (found == attached_.end()) {
        if (uuid.empty())
            return false;
        attached_.emplace(hardwareId, uuid);
        return true;
    }
    if (uuid.empty())
        attached_.erase(found);
    else
        found->second = uuid;
    return true;
}

// Replaces the whole list and sets every state to 0, so all its devices are up for handling again.
bool RemoteUSBInfo::SetAutoRedirectList(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    autoRedirect_.clear();
    std::istringstream fields(text);
    std::string field;
    // Empty fields in the middle are kept, but a trailing separator adds none: "a;;b;" gives "a",
    // "" and "b".
    while (std::getline(fields, field, ';'))
        autoRedirect_.push_back(AutoRedirectEntry{field, 0});
    return !autoRedirect_.empty();
}

// Writes the form SetAutoRedirectList reads; the states are left out and do not survive the round
// trip.
std::string RemoteUSBInfo::GetAutoRedirectList() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (size_t i = 0; i < autoRedirect_.size(); ++i) {
        if (i)
            text += ";";
        text += autoRedirect_[i].hardwareId;
    }
    return text;
}

bool RemoteUSBInfo::IsAutoRedirect(const std::string& hardwareId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(autoRedirect_.begin(), autoRedirect_.end(),
                       [&](const AutoRedirectEntry& e) { return e.hardwareId == hardwareId; });
}

bool RemoteUSBInfo::SwitchAutoRedirect(const std::string& hardwareId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(autoRedirect_.begin(), autoRedirect_.end(),
                              [&](const AutoRedirectEntry& e) { return e.hardwareId == hardwareId; });
    // Decided before the list changes, because push_back and erase can invalidate found. Switching
    // a device off and on again gives it a new entry with state 0, which makes it eligible once
    // more.
    const bool on = found == autoRedirect_.end();
    if (on)
        autoRedirect_.push_back(AutoRedirectEntry{hardwareId, 0});
    else
        autoRedirect_.erase(found);
    LOG_INFO("Set [{}] auto redirect to {}", hardwareId, on);
    auto device = devices_.find(hardwareId);
    // A device absent from the current list is still switched; ParseUSBInfo sets the flag when it
    // next appears. Records are shared, so copies from GetUSBInfoList see the change too.
    if (device != devices_.end())
        device->second->autoRedirect = on;
    return on;
}

bool RemoteUSBInfo::UpdateAutoRedirectResponse(const std::string& hardwareId,
                                               const int& errorCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : autoRedirect_) {
        if (entry.hardwareId == hardwareId) {
            LOG_DEBUG("[AutoRedirect] response hardware id [{}] ({}).", hardwareId, errorCode);
            // A code of 0 leaves the entry unhandled, so GetRequestAutoRedirectID may return it
            // again unless the device is in attached_ or has left devices_.
            entry.state = errorCode;
            return true;
        }
    }
    return false;
}

// Returns the first entry in list order that is unanswered, present and not held by a session.
// With A at state 5, B not in devices_, C in attached_ and D free, the answer is D. Nothing is
// marked here, so repeated calls give the same id until an answer, an attach or a list change.
std::string RemoteUSBInfo::GetRequestAutoRedirectID() {
    std::lock_guard<std::mutex> lock(mutex_);
    LOG_DEBUG("[AutoRedirect] AutoRedirect({}) List({}) Attached({})", autoRedirect_.size(),
              devices_.size(), attached_.size());
    if (autoRedirect_.empty() || devices_.empty())
        return std::string();
    const size_t n = autoRedirect_.size();
    for (size_t i = 0; i < n; ++i) {
        const auto& entry = autoRedirect_[i];
        if (entry.state != 0) {
            LOG_DEBUG("[AutoRedirect] Skip handled hardware id [{}]({}) ({}/{}).", entry.hardwareId,
                      entry.state, i + 1, n);
            continue;
        }
        if (devices_.count(entry.hardwareId) == 0) {
            LOG_DEBUG("[AutoRedirect] Cannot find hardware id from list [{}] ({}/{}).",
                      entry.hardwareId, i + 1, n);
            continue;
        }
        // Being held by whichever session is enough to skip the device; the holder's id is not
        // compared.
        if (attached_.count(entry.hardwareId) != 0) {
            LOG_DEBUG("[AutoRedirect] Hardware id attached [{}] ({}/{}).", entry.hardwareId, i + 1,
                      n);
            continue;
        }
        LOG_DEBUG("[AutoRedirect] Hardware id needs to be attached [{}] ({}/{}).", entry.hardwareId,
                  i + 1, n);
        return entry.hardwareId;
    }
    return std::string();
}
