/*
 * Turns one complete plaintext buffer into ciphertext in a single call, keeping no cipher state
 * between calls. Control runs through a library context, a cipher fetched from it by name, length
 * checks against that cipher, and then OpenSSL's init, update and final steps. The small deleters
 * release the OpenSSL objects on each early return. Failures are logged and reported as 0.
 */
#include "transport/SymmetricCipher.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "common/Logger.h"
#include "common/OpenSslProvider.h"

namespace {

std::string LastOpenSslError() {
    // Peeking leaves the entry in the thread's error queue, so the text depends on the queue
    // having been cleared before the work began.
    unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

bool PaddingDisabled(const OSSL_PARAM* params) {
    if (!params)
        return false;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING);
    // Starts at 1 because padding is on by default in OpenSSL: a missing or unreadable parameter
    // therefore counts as padding enabled.
    unsigned int value = 1;
    return p && OSSL_PARAM_get_uint(p, &value) && value == 0;
}

struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* c) const { OSSL_LIB_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

size_t EncryptSymmetric(const std::string& cipherName, const std::vector<uint8_t>& plain,
                        std::vector<uint8_t>& out, const std::vector<uint8_t>& key,
                        const std::vector<uint8_t>& iv, const OSSL_PARAM* params) {
    // This return comes before out is cleared, so out keeps its earlier contents here, while later
    // failures leave it empty.
    if (cipherName.empty() || plain.empty() || key.empty())
        return 0;
    // Emptied before plain is read, so out must not be the same vector as plain, key or iv.
    out.clear();
    ERR_clear_error();

    OSSL_LIB_CTX* raw = nullptr;
    int rc = LoadOpenSslProviderConfig(&raw, QStringLiteral("legacy/legacy.cnf"));
    if (rc != 0) {
        LOG_ERROR("failed to load legacy config, {}", rc);
        // A null library context makes the fetch below use OpenSSL's default context, so ciphers
        // found there still work without the legacy configuration.
        raw = nullptr;
    }
    // Declared before the cipher and its context so that it is destroyed last, after the objects
    // that came from it.
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> libCtx(raw);

    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        EVP_CIPHER_fetch(libCtx.get(), cipherName.c_str(), nullptr));
    if (!cipher) {
        LOG_ERROR("[{}] EVP_CIPHER_fetch() failed: {}", cipherName, LastOpenSslError());
        return 0;
    }
    const int keyLen = EVP_CIPHER_get_key_length(cipher.get());
    // OpenSSL receives only a pointer to the key and reads as many bytes as the cipher needs, so a
    // short vector would be read past its end.
    if (static_cast<int>(key.size()) != keyLen) {
        LOG_ERROR("[{}] expecting key length {} but got {}", cipherName, keyLen, key.size());
        return 0;
    }
    const int ivLen = EVP_CIPHER_get_iv_length(cipher.get());
    if (ivLen > 0 && static_cast<int>(iv.size()) != ivLen) {
        LOG_ERROR("[{} expecting IV length {} but got {}", cipherName, ivLen, iv.size());
        return 0;
    }
    const int block = EVP_CIPHER_get_block_size(cipher.get());
    // Without padding a block cipher cannot finish a partial block: 13 bytes with a block of 8
    // leave 5 over and are refused here. Stream ciphers report a block size of 1 and pass.
    if (PaddingDisabled(params) && block > 0 && plain.size() % static_cast<size_t>(block) != 0) {
        LOG_DEBUG(
            "[{}] not padding and length of plain text ({}) is not multiple of block size ({})",
            cipherName, plain.size(), block);
        return 0;
    }

    // Padding adds at most one block. With a block of 8, 13 bytes reserve 21 and yield 16, while
    // 16 bytes reserve 24 and fill them, because a full padding block is added.
    out.resize(plain.size() + static_cast<size_t>(block > 0 ? block : 1));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        LOG_ERROR("[{}] EVP_CIPHER_CTX_new() failed: {}", cipherName, LastOpenSslError());
        out.clear();
        return 0;
    }
    if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                            params) != 1) {
        LOG_ERROR("[{}] EVP_EncryptInit_ex() failed: {}", cipherName, LastOpenSslError());
        out.clear();
        return 0;
    }
    int produced = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &produced, plain.data(),
                          static_cast<int>(plain.size())) != 1) {
        LOG_ERROR("[{}] EVP_EncryptUpdate() failed: {}", cipherName, LastOpenSslError());
        out.clear();
        return 0;
    }
    int tail = 0;
    // Writes the held-back last block directly after the bytes from the update step, hence the
    // offset by produced.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + produced, &tail) != 1) {
        LOG_ERROR("[{}] EVP_EncryptFinal_ex() failed: {}", cipherName, LastOpenSslError());
        out.clear();
        return 0;
    }
    out.resize(static_cast<size_t>(produced + tail));
    return out.size();
}
