#pragma once
// The account's team policy: the policy reply's JSON object and look-ups of
// single items in its three groups. An object never changes once made; a new
// policy reply makes a new object that the state store swaps in, so readers on
// other threads can keep and parse the one they hold without a lock.
#include <QJsonObject>
#include <QJsonValue>

class PolicyQxcInfo {
public:
    PolicyQxcInfo() = default;
    explicit PolicyQxcInfo(const QJsonObject& policy) : policy_(policy) {}
    virtual ~PolicyQxcInfo() = default;

    const QJsonObject& Policy() const { return policy_; }

    // The stored policy with a later reply's policy merged in key by key:
    // where both hold an object under a key the objects are merged the same
    // way, otherwise the later value replaces or adds; keys the later policy
    // lacks keep their values. For the caller that hands the result to the
    // state store as the new policy.
    static QJsonObject Merged(const QJsonObject& stored, const QJsonObject& update);

    // Each look-up answers false, leaving value as it was, when the policy
    // lacks the group (or, for the bubble items, "conn_bubble") or the item
    // is not one of the group's. Otherwise value becomes the item's JSON
    // value (null when the key is missing) and the answer is true.
    // "ui_control": 0 "show_os_logon", 1-3 the "conn_bubble" items, 7
    // "access_computer_notes", 11 "qap_invitation_link".
    bool ParseUiControl(int item, QJsonValue& value) const;
    // "security_control": 4 "save_credential", 5 "save_security_code",
    // 6 "anti_screen_capture".
    bool ParseSecurityControl(int item, QJsonValue& value) const;
    // "feature_control": 0 "share_screen", 4 "audio_quality", 6 "quic",
    // 7 "qap_quic".
    bool ParseFeatureControl(int item, QJsonValue& value) const;

private:
    QJsonObject policy_;
};
