#pragma once
// One allow or block rule list of the USB service's device-list request:
// built-in entries (filtered by the remote computer's classes), the user's
// own entries from the settings file, and push-mode entries. Not locked: its
// owner serialises every call.
#include <QJsonObject>
#include <cstdint>
#include <string>
#include <vector>

class RemoteUSBCheckList {
public:
    enum RuleType { kRuleClass = 0, kRuleDevice = 1, kRulePush = 2 };

    explicit RemoteUSBCheckList(bool allow);
    virtual ~RemoteUSBCheckList() = default;

    // Rebuilds the built-in entries for the given classes (empty: all).
    bool ApplyClassFilter(const std::vector<uint32_t>& classes, bool allow);
    // Sets the user-rules switch and forgets the user entries.
    void Reset(bool userRulesOn);
    // Adds the entries of one top-level settings key; true when at least one
    // entry had a value other than 0.
    bool LoadSettings(const std::string& key, const int& type, const bool& clearFirst);
    // The pure part of LoadSettings: entries of a settings text.
    bool LoadText(const std::string& text, int type);
    // Writes "class", "vid_pid" and, with push entries, "push_mode_list";
    // false with out untouched when the list has no class and no id at all.
    bool ToJson(QJsonObject& out, const std::vector<uint32_t>& requestClasses,
                const std::vector<uint32_t>& requestIds) const;
    void DumpLog(const std::string& name, const std::vector<uint32_t>& classes,
                 const std::vector<uint32_t>& ids) const;

    bool AddRule(uint64_t value, int type);
    bool IsEmpty(size_t requestClasses, size_t requestIds) const;


private:
    void BuildDefaultRules(bool allow, const std::vector<uint32_t>& filter);

    std::vector<uint32_t> builtinClasses_;
    std::vector<uint32_t> builtinIds_;
    std::vector<uint32_t> userClasses_;
    std::vector<uint32_t> userIds_;
    std::vector<uint64_t> pushEntries_;
    bool userRulesOn_ = true;
};
