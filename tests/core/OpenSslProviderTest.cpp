#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "TestSupport.h"
#include "core/Globals.h"
#include "common/OpenSslProvider.h"

namespace {

using LibCtx = std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)>;

OSSL_LIB_CTX* const kUntouched = reinterpret_cast<OSSL_LIB_CTX*>(0x1234);

// Digest of "abc" through the named algorithm fetched from the context, or ""
// when the context cannot fetch it.
std::string DigestOfAbc(OSSL_LIB_CTX* ctx, const char* algorithm) {
    EVP_MD* md = EVP_MD_fetch(ctx, algorithm, nullptr);
    if (md == nullptr) {
        ERR_clear_error();
        return "";
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = EVP_Digest("abc", 3, out, &length, md, nullptr) == 1;
    EVP_MD_free(md);
    if (!ok)
        return "";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(hex[out[i] >> 4]);
        text.push_back(hex[out[i] & 15]);
    }
    return text;
}

bool CanFetchCipher(OSSL_LIB_CTX* ctx, const char* algorithm) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, algorithm, nullptr);
    ERR_clear_error();
    EVP_CIPHER_free(cipher);
    return cipher != nullptr;
}

// An installation folder of its own with the given files under lib/.
class ProviderDirTest : public ::testing::Test {
protected:
    void SetUp() override { SetExeDir(dir_.path()); }
    void Install(const std::string& folder, bool module, bool config) {
        mkdir((dir_ / "lib").c_str(), 0700);
        mkdir((dir_ / ("lib/" + folder)).c_str(), 0700);
        const std::string from = testsupport::BinDir() + "/lib/legacy/";
        if (module)
            testsupport::WriteFile(dir_ / ("lib/" + folder + "/legacy.so"),
                                   testsupport::ReadFile(from + "legacy.so"));
        if (config)
            testsupport::WriteFile(dir_ / ("lib/" + folder + "/" + folder + ".cnf"),
                                   testsupport::ReadFile(from + "legacy.cnf"));
    }
    testsupport::TempDir dir_;
};

}  // namespace

TEST_F(ProviderDirTest, WithoutLibFolderBothLoadsFailAndLeavePointer) {
    for (const char* relative : {"fips/fips.cnf", "legacy/legacy.cnf"}) {
        OSSL_LIB_CTX* ctx = kUntouched;
        EXPECT_EQ(LoadOpenSslProviderConfig(&ctx, relative), 1286) << relative;
        EXPECT_EQ(ctx, kUntouched) << relative;
        EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left dirty";
    }
}

TEST_F(ProviderDirTest, ModuleIsTakenOnlyFromTheConfigFolder) {
    // The configuration without its module beside it fails even though the
    // system has the module in its own folder.
    Install("legacy", /*module=*/false, /*config=*/true);
    OSSL_LIB_CTX* ctx = kUntouched;
    EXPECT_EQ(LoadOpenSslProviderConfig(&ctx, "legacy/legacy.cnf"), 1286);
    EXPECT_EQ(ctx, kUntouched);

    // A configuration in lib/fips/ looks for its modules in lib/fips/.
    Install("fips", /*module=*/true, /*config=*/true);
    ASSERT_EQ(LoadOpenSslProviderConfig(&ctx, "fips/fips.cnf"), 0);
    LibCtx owned(ctx, OSSL_LIB_CTX_free);
    EXPECT_EQ(DigestOfAbc(ctx, "MD4"), "a448017aaf21d8525fc10ae87aa6729d");
}

TEST(OpenSslProvider, BuildsLegacyProviderGivesMd4AndDes) {
    SetExeDir(testsupport::BinDir());
    OSSL_LIB_CTX* ctx = nullptr;
    ASSERT_EQ(LoadOpenSslProviderConfig(&ctx, "legacy/legacy.cnf"), 0);
    ASSERT_NE(ctx, nullptr);
    LibCtx owned(ctx, OSSL_LIB_CTX_free);

    EXPECT_EQ(DigestOfAbc(ctx, "MD4"), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_TRUE(CanFetchCipher(ctx, "DES-ECB"));
    // The same context serves the default algorithms that go with them.
    EXPECT_EQ(DigestOfAbc(ctx, "MD5"), "900150983cd24fb0d6963f7d28e17f72");

    // The process's default context has no legacy algorithms.
    EXPECT_EQ(DigestOfAbc(nullptr, "MD4"), "");
    EXPECT_FALSE(CanFetchCipher(nullptr, "DES-ECB"));

    // Every call makes a context of its own.
    OSSL_LIB_CTX* second = nullptr;
    ASSERT_EQ(LoadOpenSslProviderConfig(&second, "legacy/legacy.cnf"), 0);
    LibCtx ownedSecond(second, OSSL_LIB_CTX_free);
    EXPECT_NE(second, ctx);
}
