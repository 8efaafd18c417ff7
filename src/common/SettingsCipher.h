#pragma once
// The one cipher for secrets: AES-256-ECB with PKCS#7 padding, carried as
// standard Base64. Settings secrets use the settings key; the sign-in secret
// uses a clock-picked key whose number travels beside the text. Nothing here
// logs a plaintext, a key or a cipher text; failures go to Qt's message
// channel as critical messages.
#include <cstdint>
#include <string>
#include <vector>

// Output capacity of every cipher call: plaintexts up to 1023 bytes.
constexpr int kCipherBufferSize = 1024;

// Enciphers a settings secret. Returns table A's 20th key number, or 0 with
// an empty text on failure.
int EncryptToBase64(const std::string& plain, std::string& text);

// Reverses EncryptToBase64. Returns table A's 20th key number with the
// plaintext (cut at its first NUL byte), or 0 with an empty plaintext when
// the text does not decipher.
int DecryptFromBase64(const std::string& text, std::string& plain);

// Enciphers under a clock-picked key: table B when table is 3, else table A.
// Returns the key's number, or 0 with an empty text on failure.
int EncryptWithKeyIndex(const std::string& plain, std::string& text, int table);

int PickKeyFromTableA(std::string& key);
int PickKeyFromTableB(std::string& key);

// *length holds the output capacity on entry and the produced length on
// success. The key must hold at least 32 bytes; its first 32 are used.
bool AesEncrypt(const char* key, const std::string& plain, std::vector<uint8_t>& out, int* length);
bool AesDecrypt(const char* key, const std::string& cipher, std::vector<uint8_t>& out, int* length);

// The key of settings secrets: the top-level setting "SettingsCipherKey"
// when it holds exactly 32 characters, else the built-in key.
std::string GetSettingsCipherKey();

// EncryptWithKeyIndex at a given time in milliseconds since 1970-01-01 UTC:
// the key is entry (time mod 20) of its table. EncryptWithKeyIndex and the
// key picks read the real-time clock.
int EncryptWithKeyAt(int64_t epochMs, const std::string& plain, std::string& text, int table);
