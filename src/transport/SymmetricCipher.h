#pragma once
// The program's general symmetric encryption through OpenSSL. The legacy
// provider (lib/legacy/) is loaded for each call so that single DES works.
#include <openssl/params.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Encrypts plain with the named cipher; the number of bytes in out, 0 on any
// failure.
size_t EncryptSymmetric(const std::string& cipherName, const std::vector<uint8_t>& plain,
                        std::vector<uint8_t>& out, const std::vector<uint8_t>& key,
                        const std::vector<uint8_t>& iv, const OSSL_PARAM* params);
