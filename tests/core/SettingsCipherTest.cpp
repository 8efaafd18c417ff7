/*
 * Checks the encryption of short texts by comparing its output with that of the openssl command
 * and by deciphering it again. EncryptToBase64 and DecryptFromBase64 use one fixed table entry or
 * a key from the user settings, while EncryptWithKeyAt picks the entry from a time in
 * milliseconds. All three return the number of the key, or 0 when they refuse. The fixture records
 * Qt log messages in a shared list, so a test can look for an expected warning or for a secret
 * that must not be logged.
 */
#include <QByteArray>
#include <QtGlobal>
#include <mutex>

#include "CoreTestSupport.h"
#include "common/CipherKeys.h"
#include "common/SettingsCipher.h"

namespace {

// openssl takes the -K key as hex digits, two per byte, so a 32-character key becomes 64 digits.
std::string HexKey(const std::string& key) {
    return QByteArray::fromStdString(key).toHex().toStdString();
}

// What `openssl enc` makes of the plaintext under the key.
std::string OpenSslCipherText(const std::string& key, const std::string& plain) {
    testsupport::ChildOptions options;
    options.stdinData = plain;
    // -K uses the key as it stands instead of deriving one from a password, and -a with -A gives
    // Base64 on a single line, the form EncryptToBase64 returns.
    const auto r = testsupport::RunChild(
        {"/usr/bin/openssl", "enc", "-aes-256-ecb", "-K", HexKey(key), "-nosalt", "-a", "-A"},
        options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

struct Message {
    QtMsgType type;
    std::string text;
};
// Guards g_messages, because Qt calls the message handler on whichever thread logs.
std::mutex g_messagesMutex;
std::vector<Message> g_messages;

void Capture(QtMsgType type, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(g_messagesMutex);
    g_messages.push_back({type, text.toStdString()});
}

class SettingsCipher : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        // Cleared before Capture is installed, so messages from an earlier test or from the base
        // SetUp are not counted here.
        g_messages.clear();
        previous_ = qInstallMessageHandler(Capture);
    }
    void TearDown() override {
        qInstallMessageHandler(previous_);
    }
    // Returns a copy, so a test can loop over it without holding the lock that Capture needs.
    std::vector<Message> Messages() {
        std::lock_guard<std::mutex> lock(g_messagesMutex);
        return g_messages;
    }
    const std::string& BuiltInKey() const { return kCipherKeysA[19]; }
    QtMessageHandler previous_ = nullptr;
};

}  // namespace

// Padding always adds 1 to 16 bytes, so 15 bytes fill one block (24 Base64 characters) and 16
// bytes need two (44). With 1023 bytes the cipher text is 1024 bytes, or 1368 characters; 1024
// bytes would need 1040 and are refused.
TEST_F(SettingsCipher, SizesAndTheBufferLimit) {
    struct Case {
        size_t plainBytes;
        size_t textChars;  // 0: refused
    } cases[] = {{1, 24}, {15, 24}, {16, 44}, {17, 44}, {1023, 1368}, {1024, 0}, {4000, 0}};
    for (const auto& c : cases) {
        const std::string plain(c.plainBytes, 'k');
        // A leftover value shows that a refusal empties the output instead of leaving it alone.
        std::string text = "stale";
        const int result = EncryptToBase64(plain, text);
        EXPECT_EQ(text.size(), c.textChars) << c.plainBytes;
        if (c.textChars == 0) {
            EXPECT_EQ(result, 0) << c.plainBytes;
            continue;
        }
        EXPECT_EQ(result, kCipherKeyNumbersA[19]);
        EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(text)).size(),
                  static_cast<int>(16 * (c.plainBytes / 16 + 1)));
        std::string back;
        EXPECT_EQ(DecryptFromBase64(text, back), kCipherKeyNumbersA[19]);
        EXPECT_EQ(back, plain);
    }
    bool refusedMessage = false;
    for (const auto& m : Messages())
        if (m.type == QtCriticalMsg && m.text == "Encrypt buffer is not enough")
            refusedMessage = true;
    EXPECT_TRUE(refusedMessage);
}

// Empty input is refused in both directions: the result is 0 and the old output is cleared.
TEST_F(SettingsCipher, EmptyPlaintextAndEmptyText) {
    std::string text = "stale";
    EXPECT_EQ(EncryptToBase64("", text), 0);
    EXPECT_EQ(text, "");
    std::string plain = "stale";
    EXPECT_EQ(DecryptFromBase64("", plain), 0);
    EXPECT_EQ(plain, "");
}

// ECB has no initialisation vector, so the same key and plaintext must give the same text each
// time. The 16-byte sample fills a block exactly and so gets a whole block of padding; the last
// sample has multi-byte UTF-8.
TEST_F(SettingsCipher, TextsMatchOpenSslAndRepeat) {
    for (const std::string plain :
         {"a", "secret password", "0123456789abcdef", "Grüße, 東京 & more=="}) {
        std::string first, second;
        EncryptToBase64(plain, first);
        EncryptToBase64(plain, second);
        EXPECT_EQ(first, OpenSslCipherText(BuiltInKey(), plain)) << plain;
        EXPECT_EQ(first, second);
    }
}

TEST_F(SettingsCipher, TextsThatDoNotDecipherGiveNothing) {
    std::string good;
    ASSERT_NE(EncryptToBase64("hunter2", good), 0);
    std::string changed = good;
    // Swapping one Base64 letter for another keeps the text decodable, so the failure has to come
    // from deciphering and not from the Base64 step.
    changed[3] = changed[3] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"one changed character", changed},
        {"another key", OpenSslCipherText(kCipherKeysA[0], "hunter2")},
        {"not Base64", "!!!! not base64 at all ####"},
        {"cut short", good.substr(0, 12)},
    };
    // The text cut to 12 characters decodes to 9 bytes, which is not a whole 16-byte block. Every
    // case must give 0 and an empty result, never partial plaintext.
    for (const auto& c : cases) {
        std::string plain = "stale";
        EXPECT_EQ(DecryptFromBase64(c.text, plain), 0) << c.name;
        EXPECT_EQ(plain, "") << c.name;
    }
    for (const auto& m : Messages())
        EXPECT_EQ(m.text.find("hunter2"), std::string::npos) << m.text;
}

TEST_F(SettingsCipher, PlaintextComesBackCutAtNul) {
    std::string text, plain;
    // The explicit length of 5 keeps the NUL and the bytes after it; a plain literal would end at
    // "ab".
    ASSERT_NE(EncryptToBase64(std::string("ab\0cd", 5), text), 0);
    EXPECT_EQ(DecryptFromBase64(text, plain), kCipherKeyNumbersA[19]);
    EXPECT_EQ(plain, "ab");
    // The stored text counts up to its first NUL byte.
    EXPECT_EQ(DecryptFromBase64(text + std::string("\0garbage", 8), plain), kCipherKeyNumbersA[19]);
    EXPECT_EQ(plain, "ab");
}

// The entry is the time modulo 20: 19 gives 19, 20 wraps to 0, and 1700000000123 gives 3. Table
// argument 2 selects the A keys and 3 the B keys, with the same index in both.
TEST_F(SettingsCipher, ClockPicksTheKey) {
    std::string first, second;
    const int a = EncryptWithKeyAt(1700000000123, "sign-in secret", first, 2);
    const int b = EncryptWithKeyAt(1700000000123, "sign-in secret", second, 2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(first, second);

    struct Case {
        int64_t ms;
        size_t index;
    } cases[] = {{19, 19}, {20, 0}, {21, 1}, {1700000000123, 3}};
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(EncryptWithKeyAt(c.ms, "sign-in secret", text, 2), kCipherKeyNumbersA[c.index])
            << c.ms;
        EXPECT_EQ(text, OpenSslCipherText(kCipherKeysA[c.index], "sign-in secret")) << c.ms;
        EXPECT_EQ(EncryptWithKeyAt(c.ms, "sign-in secret", text, 3), kCipherKeyNumbersB[c.index])
            << c.ms;
        EXPECT_EQ(text, OpenSslCipherText(kCipherKeysB[c.index], "sign-in secret")) << c.ms;
    }
}

TEST_F(SettingsCipher, TableThreeNumbersAreFrom100To199OthersBelow100) {
    // Twenty consecutive milliseconds reach each of the 20 entries once.
    for (int64_t now = 0; now < 20; ++now) {
        std::string text;
        const int fromB = EncryptWithKeyAt(now, "x", text, 3);
        EXPECT_GE(fromB, 100);
        EXPECT_LE(fromB, 199);
        // Any table argument other than 3, even a negative or unknown one, must give a number from
        // 1 to 99, so a number alone tells which table was used.
        for (int table : {-1, 0, 1, 2, 4, 99}) {
            const int fromA = EncryptWithKeyAt(now, "x", text, table);
            EXPECT_GE(fromA, 1);
            EXPECT_LT(fromA, 100) << table;
        }
    }
}

TEST_F(SettingsCipher, SettingsKeyComesFromTheSettings) {
    const std::string ownKey = "Zq8vLm3RtY6wPa1sDf4gHj7kXc0bNn2M";
    GetUserSettings().lock()->SetValue("SettingsCipherKey", QString::fromStdString(ownKey));
    std::string text, plain;
    // The returned number stays that of entry 19 although the settings key did the work, so it
    // does not show which of the two was used.
    EXPECT_EQ(EncryptToBase64("proxy password", text), kCipherKeyNumbersA[19]);
    EXPECT_EQ(text, OpenSslCipherText(ownKey, "proxy password"));
    EXPECT_EQ(DecryptFromBase64(text, plain), kCipherKeyNumbersA[19]);
    EXPECT_EQ(plain, "proxy password");
    // A text made under the built-in key no longer deciphers.
    EXPECT_EQ(DecryptFromBase64(OpenSslCipherText(BuiltInKey(), "proxy password"), plain), 0);
    for (const auto& m : Messages())
        EXPECT_NE(m.type, QtWarningMsg) << m.text;
}

// The 18-character key is passed over for the built-in one. Encrypting and then deciphering reads
// the setting twice but may warn only once, and no message may contain the rejected key.
TEST_F(SettingsCipher, SettingsKeyOfWrongLengthWarnsOnceAndIsNotUsed) {
    const std::string badKey = "tooShortKey-ABCDEF";
    GetUserSettings().lock()->SetValue("SettingsCipherKey", QString::fromStdString(badKey));
    std::string text, plain;
    EncryptToBase64("proxy password", text);
    EXPECT_EQ(text, OpenSslCipherText(BuiltInKey(), "proxy password"));
    EXPECT_EQ(DecryptFromBase64(text, plain), kCipherKeyNumbersA[19]);
    EXPECT_EQ(plain, "proxy password");
    int warnings = 0;
    for (const auto& m : Messages()) {
        if (m.type == QtWarningMsg)
            ++warnings;
        EXPECT_EQ(m.text.find(badKey), std::string::npos) << m.text;
    }
    EXPECT_EQ(warnings, 1);
}

// The length argument carries the room available on the way in and the bytes written on the way
// out, so it is set again before each call that depends on it.
TEST(AesFunctions, RefuseUnusableArguments) {
    std::vector<uint8_t> out;
    int length = kCipherBufferSize;
    const std::string key = kCipherKeysA[0];
    EXPECT_FALSE(AesEncrypt(nullptr, "x", out, &length));
    EXPECT_FALSE(AesEncrypt("", "x", out, &length));
    EXPECT_FALSE(AesEncrypt("short key", "x", out, &length));  // would be read past its end
    EXPECT_FALSE(AesEncrypt(key.c_str(), "", out, &length));
    EXPECT_FALSE(AesEncrypt(key.c_str(), "x", out, nullptr));
    length = 0;
    EXPECT_FALSE(AesEncrypt(key.c_str(), "x", out, &length));
    length = 16;
    EXPECT_TRUE(AesEncrypt(key.c_str(), "x", out, &length));
    EXPECT_EQ(length, 16);
    length = 16;
    EXPECT_FALSE(AesEncrypt(key.c_str(), std::string(16, 'x'), out, &length));  // needs 32
}
