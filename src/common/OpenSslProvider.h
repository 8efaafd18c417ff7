#pragma once
// Separate OpenSSL library contexts for provider modules installed beside the
// program in lib/ (the legacy provider for MD4 and DES; the FIPS provider).
#include <QString>

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

// Results of LoadOpenSslProviderConfig besides 0 (success).
inline constexpr int kProviderSearchPathFailed = 1280;
inline constexpr int kProviderConfigLoadFailed = 1286;

// Creates a library context from the configuration file
// <executable folder>/lib/<relativePath>; the provider modules are looked up
// in the configuration file's folder. On success stores the new context in
// *context (the caller owns it and frees it with OSSL_LIB_CTX_free) and
// returns 0; otherwise returns the code and leaves *context untouched.
int LoadOpenSslProviderConfig(OSSL_LIB_CTX** context, const QString& relativePath);
