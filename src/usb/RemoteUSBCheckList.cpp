/*
 * Collects the built-in, user and push entries of one rule list and writes them as JSON for a
 * request. User text passes from LoadSettings through LoadText to AddRule, which drops values
 * already present. Values that belong to a single request join only in ToJson and are not stored.
 * Reset sets the switch that LoadSettings checks, so it has to come first, and the built-in
 * entries should be in place before user entries load, because AddRule compares against those
 * present at that moment.
 */
#include "usb/RemoteUSBCheckList.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <set>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "constants/UsbTables.h"

namespace {

const char* KindWord(int type) {
    switch (type) {
        case RemoteUSBCheckList::kRuleClass:
            return "class";
        case RemoteUSBCheckList::kRuleDevice:
            return "pidvid";
        default:
            return "endpoint";
    }
}

// The whole 64-bit value against each stored 32-bit one: a wider value never
// matches and is stored cut to its low half.
bool Holds(const std::vector<uint32_t>& values, uint64_t value) {
    return std::any_of(values.begin(), values.end(),
                       [value](uint32_t v) { return uint64_t(v) == value; });
}

std::string FormatHexList(const std::vector<uint32_t>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            text += ",";
        text += ToHexString(values[i], 8);
    }
    return text;
}

// Each value goes through double, which holds every 32-bit number exactly; a cast to int would
// turn 0x80000000 and above negative.
void Append(QJsonArray& array, const std::vector<uint32_t>& values) {
    for (uint32_t v : values)
        array.append(static_cast<double>(v));
}

}  // namespace

RemoteUSBCheckList::RemoteUSBCheckList(bool allow) {
    BuildDefaultRules(allow, {});
}

// Replaces both built-in lists and leaves the user and push entries alone. The set drops repeated
// classes from the filter before the rules are made.
void RemoteUSBCheckList::BuildDefaultRules(bool allow, const std::vector<uint32_t>& filter) {
    std::set<int> classes;
    for (uint32_t c : filter)
        classes.insert(static_cast<int>(c));
    const UsbDefaultRules rules =
        BuildUsbDefaultRules(allow ? UsbRuleListKind::kAllow : UsbRuleListKind::kBlock, classes);
    builtinClasses_.assign(rules.classes.begin(), rules.classes.end());
    builtinIds_.clear();
    for (int id : rules.devices)
        builtinIds_.push_back(static_cast<uint32_t>(id));
}

// The list does not remember its kind, so the caller must pass the same allow value as at
// construction or the built-in entries change to the other kind. There is no failing case.
bool RemoteUSBCheckList::ApplyClassFilter(const std::vector<uint32_t>& classes, bool allow) {
    BuildDefaultRules(allow, classes);
    return true;
}

void RemoteUSBCheckList::Reset(bool userRulesOn) {
    userRulesOn_ = userRulesOn;
    userClasses_.clear();
    userIds_.clear();
    pushEntries_.clear();
}

bool RemoteUSBCheckList::LoadSettings(const std::string& key, const int& type,
                                      const bool& clearFirst) {
    // Clearing comes before the checks below, so a call that returns false may still have emptied
    // the user entries. Without clearFirst, several keys add up in the same lists.
    if (clearFirst) {
        userClasses_.clear();
        userIds_.clear();
        pushEntries_.clear();
    }
    if (!userRulesOn_) {
        LOG_DEBUG("[RemoteUSB] Ignored to load settings.");
        return false;
    }
    if (key.empty()) {
        LOG_DEBUG("[RemoteUSB] Empty setting name.");
        return false;
    }
    std::string text;
    // The settings are held weakly; if they are already gone, text stays empty and the call ends
    // as for an empty setting.
    if (auto settings = GetUserSettings().lock())
        text = settings->Value(QString::fromStdString(key), QString()).toString().toStdString();
    if (text.empty()) {
        LOG_DEBUG("[RemoteUSB] Setting is empty.");
        return false;
    }
    return LoadText(text, type);
}

bool RemoteUSBCheckList::LoadText(const std::string& text, int type) {
    // Commas and semicolons separate alike and empty parts vanish, so "a,;b" gives two entries.
    const QStringList parts =
        QString::fromStdString(text).split(QRegularExpression("[,;]"), Qt::SkipEmptyParts);
    bool any = false;
    for (const QString& part : parts) {
        const std::string entry = part.toUtf8().toStdString();
        const uint64_t value = HexStringToUInt64(entry);
        if (value == 0)
            continue;
        // Set before AddRule runs, so a text made up only of duplicates still returns true.
        any = true;
        // Named after LoadSettings, the operation the user knows this line by.
        auto logger = GetLogger().Get();
        if (logger && logger->should_log(spdlog::level::debug))
            logger->debug("[{}] [RemoteUSB] User-added device, Add {} ID:0x{} ({}).",
                          "LoadSettings", KindWord(type), entry, value);
        AddRule(value, type);
    }
    return any;
}

bool RemoteUSBCheckList::AddRule(uint64_t value, int type) {
    // Push entries keep all 64 bits, since ToJson needs both halves, and are not checked for
    // duplicates.
    if (type == kRulePush) {
        pushEntries_.push_back(value);
        return true;
    }
    if (type == kRuleClass) {
        if (Holds(builtinClasses_, value) || Holds(userClasses_, value))
            return false;
        userClasses_.push_back(static_cast<uint32_t>(value));
        return true;
    }
    // Every type other than push and class ends up here as a device id.
    if (Holds(builtinIds_, value) || Holds(userIds_, value))
        return false;
    userIds_.push_back(static_cast<uint32_t>(value));
    return true;
}

// Push entries do not count: a list holding nothing else is empty, and ToJson then writes nothing.
bool RemoteUSBCheckList::IsEmpty(size_t requestClasses, size_t requestIds) const {
    return userClasses_.size() + builtinClasses_.size() + requestClasses == 0 &&
           userIds_.size() + builtinIds_.size() + requestIds == 0;
}

bool RemoteUSBCheckList::ToJson(QJsonObject& out, const std::vector<uint32_t>& requestClasses,
                                const std::vector<uint32_t>& requestIds) const {
    if (IsEmpty(requestClasses.size(), requestIds.size()))
        return false;
    QJsonArray classes;
    Append(classes, userClasses_);
    // Request classes replace the built-in ones but not the user's: built-in {3}, user {8} and
    // request {14} give [8, 14]. Ids below are simply joined from all three sources.
    Append(classes, requestClasses.empty() ? builtinClasses_ : requestClasses);
    QJsonArray ids;
    Append(ids, builtinIds_);
    Append(ids, userIds_);
    Append(ids, requestIds);
    out.insert("class", classes);
    out.insert("vid_pid", ids);
    if (!pushEntries_.empty()) {
        QJsonArray push;
        for (uint64_t entry : pushEntries_) {
            QJsonObject item;
            // The high half is the id and the lowest byte the endpoint: 0x1234567800000081 gives
            // 0x12345678 and 129. Bits 8 to 31 are dropped.
            item.insert("vid_pid", static_cast<double>(static_cast<uint32_t>(entry >> 32)));
            item.insert("endpointid", static_cast<double>(entry & 0xFF));
            push.append(item);
        }
        out.insert("push_mode_list", push);
    }
    return true;
}

void RemoteUSBCheckList::DumpLog(const std::string& name, const std::vector<uint32_t>& classes,
                                 const std::vector<uint32_t>& ids) const {
    LOG_INFO("[RemoteUSB] {} -- ", name);
    // The brackets show built-in, user and request values in that order, before ToJson's
    // replacement of built-in classes.
    LOG_INFO("[RemoteUSB]   Class - [{}][{}][{}]", FormatHexList(builtinClasses_),
             FormatHexList(userClasses_), FormatHexList(classes));
    LOG_INFO("[RemoteUSB]   ID    - [{}][{}][{}]", FormatHexList(builtinIds_),
             FormatHexList(userIds_), FormatHexList(ids));
}
