// Wire names of the session messages: a typo breaks the remote peer.
#include <gtest/gtest.h>

#include <QSet>
#include <QString>
#include <vector>

#include "constants/SessionMessageKeys.h"

// Holds the message key names against literals, then counts them in two ways. A set of addresses
// shows that each row names a constant of its own, and a set of texts shows how many different
// names there are. The second test names the pairs that share a text on purpose and checks that
// they remain separate objects.
TEST(SessionMessageKeysTest, NamesAndValues) {
    struct Key {
        const QString* constant;
        const char* value;
    };
    const std::vector<Key> keys = {
        {&kKeyCommand, "command"},
        {&kKeyType, "type"},
        {&kKeyPremiumRelay, "premiumRelay"},
        {&kKeyQuicVersion, "quicVersion"},
        {&kKeyQuicTimeout, "quicTimeout"},
        {&kKeyNewSession, "newSession"},
        {&kKeyOsDomain, "osDomain"},
        {&kKeyOsAcct, "osAcct"},
        {&kKeyOsPwd, "osPwd"},
        {&kKeyDeviceName, "deviceName"},
        {&kKeySpid, "spid"},
        {&kKeyDisplayName, "displayName"},
        {&kKeyUuid, "uuid"},
        {&kKeyVersion, "version"},
        {&kKeyDeviceType, "deviceType"},
        {&kKeyHideBubble, "hideBubble"},
        {&kKeyRequest, "request"},
        {&kKeyRequestType, "type"},
        {&kKeyAskUserForCredentials, "askUserForCredentials"},
        {&kKeyAutoLogin, "autoLogin"},
        {&kKeyFileSessionID, "fileSessionID"},
        {&kKeyRemoteSessionID, "remoteSessionID"},
        {&kKeySessionKey, "sessionKey"},
        {&kKeyTier, "tier"},
        {&kKeyFeatureOp, "featureOp"},
        {&kKeyRequestNewSession, "newSession"},
        {&kKeyFileOp, "fileOp"},
        {&kKeyHeartbeat, "heartbeat"},
        {&kKeyUsbOp, "usbOp"},
        {&kKeyPremium, "premium"},
        {&kKeyHardwareID, "hardwareID"},
        {&kKeyErrorCode, "errorCode"},
        {&kKeyUsbAttach, "usbAttach"},
        {&kKeyUsbDetach, "usbDetach"},
        {&kKeyUsbData, "usbData"},
    };
    ASSERT_EQ(keys.size(), 35u);
    QSet<const QString*> constants;
    QSet<QString> values;
    for (const auto& key : keys) {
        SCOPED_TRACE(key.value);
        EXPECT_EQ(*key.constant, QLatin1String(key.value));
        // Stored by address, so a row entered twice for the same constant leaves this set short of
        // 35 even if the text is right.
        constants.insert(key.constant);
        // Stored by text, so "type" and "newSession" go in once each although two constants carry
        // them: 35 - 2 = 33. A further shared name would bring the count down to 32.
        values.insert(*key.constant);
    }
    EXPECT_EQ(constants.size(), 35);
    // Two pairs share a value; every other name is unique.
    EXPECT_EQ(values.size(), 33);
}

TEST(SessionMessageKeysTest, SharedValuesStayDistinctConstants) {
    EXPECT_EQ(kKeyType, kKeyRequestType);
    // Equal text is allowed here, but a shared object is not, so each constant can be changed
    // without touching the other.
    EXPECT_NE(&kKeyType, &kKeyRequestType);
    EXPECT_EQ(kKeyNewSession, kKeyRequestNewSession);
    EXPECT_NE(&kKeyNewSession, &kKeyRequestNewSession);
}
