/*
 * Turns short secrets into Base64 text and back with AES-256-ECB. Encryption enters EncryptUnder
 * with either the settings key (EncryptToBase64) or a key picked by the time (EncryptWithKeyAt),
 * then goes through AesEncrypt to Base64. DecryptFromBase64 takes that path backwards, with the
 * settings key only. Both directions meet in AesRun, which makes the cipher calls. A result of 0
 * means failure, so a usable key number has to be non-zero.
 */
#include "common/SettingsCipher.h"

#include <openssl/evp.h>

#include <QByteArray>
#include <QtGlobal>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/CipherKeys.h"
#include "common/UserSettings.h"

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kMaxKeyScan = 2048;
// Counted from 0. The built-in settings key and the number reported with it both use this entry;
// changing it would leave texts stored under the old key undecipherable.
constexpr int kSettingsKeyIndex = 19;

std::mutex g_warnMutex;
bool g_warnedBadKey = false;

int64_t NowEpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

size_t ClockIndex(int64_t epochMs) {
    // The remainder takes the sign of the dividend, so a time before 1970 needs the shift: -1
    // becomes 19, while 1007 gives 7. Both tables need 20 entries.
    const int64_t index = epochMs % 20;
    return static_cast<size_t>(index < 0 ? index + 20 : index);
}

// Table B for table 3, else table A.
int PickKey(int64_t epochMs, int table, std::string& key) {
    const size_t index = ClockIndex(epochMs);
    if (table == 3) {
        key = kCipherKeysB[index];
        return kCipherKeyNumbersB[index];
    }
    key = kCipherKeysA[index];
    return kCipherKeyNumbersA[index];
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// Both directions share every step but the OpenSSL calls and their texts.
bool AesRun(bool encrypt, const char* key, const std::string& input, std::vector<uint8_t>& out,
            int* length) {
    if (!key || !length || *length <= 0 || input.empty())
        return false;
    const size_t keyLength = strnlen(key, kMaxKeyScan);
    // A shorter key would make the cipher read past its end.
    if (keyLength < kKeyBytes)
        return false;
    // OpenSSL takes int lengths; this bound keeps the input size, and that size plus 64, within
    // int.
    if (input.size() > static_cast<size_t>(INT32_MAX) - 64)
        return false;

    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        qCritical("Error creating ctx");
        return false;
    }
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr));
    if (!cipher) {
        qCritical("Error fetching cipher object");
        return false;
    }
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key);
    int rc = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher.get(), nullptr, keyBytes, nullptr)
                     : EVP_DecryptInit_ex(ctx.get(), cipher.get(), nullptr, keyBytes, nullptr);
    if (rc != 1) {
        if (encrypt)
            qCritical("EVP_EncryptInit_ex failed..(%d)", rc);
        else
            qCritical("EVP_DecryptInit_ex failed..(%d)", rc);
        return false;
    }

    out.clear();
    // Leaves room for the padding, 1 to 16 bytes when encrypting. The buffer is not cut
    // afterwards: 5 bytes of plaintext make it 69 bytes long, of which only the first 16 count, as
    // *length then says.
    out.resize(input.size() + 64, 0);
    int produced = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    const int inLength = static_cast<int>(input.size());
    rc = encrypt ? EVP_EncryptUpdate(ctx.get(), out.data(), &produced, in, inLength)
                 : EVP_DecryptUpdate(ctx.get(), out.data(), &produced, in, inLength);
    if (rc != 1) {
        if (encrypt)
            qCritical("EVP_EncryptUpdate failed..(%d)", rc);
        else
            qCritical("EVP_DecryptUpdate failed..(%d)", rc);
        return false;
    }
    int tail = 0;
    // Writes behind what the update produced. Encrypting, it emits the padded last block;
    // decrypting, it checks and strips the padding, which is where a wrong key usually shows.
    rc = encrypt ? EVP_EncryptFinal_ex(ctx.get(), out.data() + produced, &tail)
                 : EVP_DecryptFinal_ex(ctx.get(), out.data() + produced, &tail);
    if (rc != 1) {
        if (encrypt)
            qCritical("EVP_EncryptFinal_ex failed..(%d)", rc);
        else
            qCritical("EVP_DecryptFinal_ex failed..(%d)", rc);
        return false;
    }
    const int total = produced + tail;
    // The capacity is compared only here because out is sized from the input, not from *length.
    // With 1024, a 1023-byte plaintext pads to 1024 and passes; 1024 bytes pad to 1040 and fail.
    if (total > *length) {
        if (encrypt)
            qCritical("Encrypt buffer is not enough");
        else
            qCritical("Decrypt buffer is not enough");
        return false;
    }
    // *length is written only after this last step, so a failed run leaves the caller's capacity
    // in it.
    rc = EVP_CIPHER_CTX_reset(ctx.get());
    if (rc != 1) {
        qCritical("EVP_CIPHER_CTX_cleanup failed..(%d)", rc);
        return false;
    }
    *length = total;
    return true;
}

int EncryptUnder(const std::string& key, int number, const std::string& plain, std::string& text) {
    text.clear();
    std::vector<uint8_t> out;
    int length = kCipherBufferSize;
    if (!AesEncrypt(key.c_str(), plain, out, &length))
        return 0;
    const QByteArray encoded = QByteArray(reinterpret_cast<const char*>(out.data()), length)
                                   .toBase64(QByteArray::Base64Encoding);
    if (encoded.isEmpty())
        return 0;
    text = encoded.toStdString();
    return number;
}

}  // namespace

std::string GetSettingsCipherKey() {
    const QString name = QStringLiteral("SettingsCipherKey");
    auto settings = GetUserSettings().lock();
    if (settings && settings->Contains(name)) {
        const QByteArray value = settings->Value(name).toString().toUtf8();
        // The length is counted in UTF-8 bytes: 31 ASCII letters and one "é" make 33 and are
        // refused.
        if (value.size() == static_cast<int>(kKeyBytes))
            return value.toStdString();
        // Guards the flag, so that callers on several threads still produce a single warning per
        // process.
        std::lock_guard<std::mutex> lock(g_warnMutex);
        if (!g_warnedBadKey) {
            g_warnedBadKey = true;
            qWarning("SettingsCipherKey is not 32 characters long; the built-in key is used");
        }
    }
    return kCipherKeysA[kSettingsKeyIndex];
}

bool AesEncrypt(const char* key, const std::string& plain, std::vector<uint8_t>& out, int* length) {
    return AesRun(true, key, plain, out, length);
}

bool AesDecrypt(const char* key, const std::string& cipher, std::vector<uint8_t>& out,
                int* length) {
    if (!AesRun(false, key, cipher, out, length))
        return false;
    // The plaintext is a NUL-terminated text: cut at the first zero byte.
    out.resize(static_cast<size_t>(*length));
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == 0) {
            out.resize(i);
            break;
        }
    }
    *length = static_cast<int>(out.size());
    return true;
}

int PickKeyFromTableA(std::string& key) {
    return PickKey(NowEpochMs(), 2, key);
}

int PickKeyFromTableB(std::string& key) {
    return PickKey(NowEpochMs(), 3, key);
}

int EncryptToBase64(const std::string& plain, std::string& text) {
    // The number is table A's fixed entry even when the user's setting supplied the key.
    return EncryptUnder(GetSettingsCipherKey(), kCipherKeyNumbersA[kSettingsKeyIndex], plain, text);
}

int EncryptWithKeyIndex(const std::string& plain, std::string& text, int table) {
    return EncryptWithKeyAt(NowEpochMs(), plain, text, table);
}

int EncryptWithKeyAt(int64_t epochMs, const std::string& plain, std::string& text, int table) {
    std::string key;
    // Key and number come from the same time value; reading the clock twice could pair a key with
    // another entry's number.
    const int number = PickKey(epochMs, table, key);
    return EncryptUnder(key, number, plain, text);
}

int DecryptFromBase64(const std::string& text, std::string& plain) {
    plain.clear();
    // The stored text counts up to its first NUL byte; characters outside
    // the Base64 alphabet are skipped.
    const std::string stored(text.c_str());
    if (stored.empty())
        return 0;
    const QByteArray cipher = QByteArray::fromBase64(QByteArray::fromStdString(stored));
    if (cipher.isEmpty())
        return 0;
    std::vector<uint8_t> out;
    int length = kCipherBufferSize;
    if (!AesDecrypt(GetSettingsCipherKey().c_str(), cipher.toStdString(), out, &length))
        return 0;
    // A plaintext starting with a zero byte arrives here empty and still counts as success, so
    // failure is told by the return value, not by an empty plain.
    plain.assign(reinterpret_cast<const char*>(out.data()), out.size());
    return kCipherKeyNumbersA[kSettingsKeyIndex];
}
