/*
 * Tests NtlmAuth by playing the proxy: helpers build a challenge byte by byte, wrap it in a 407
 * reply, and decode the Base64 messages the client answers with. The full path is Init with a name
 * and password, BuildType1Message, ParseType2Message on the reply, then BuildType3Message; hashes
 * and responses are also checked alone. Expected bytes come from fixed vectors, from layouts
 * written here field by field, or from MD4 run through OpenSSL.
 */
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "TransportTestBase.h"
#include "transport/NtlmAuth.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

Bytes FromHex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Decodes "NTLM <Base64>" with OpenSSL's plain decoder.
Bytes DecodeMessage(const char* text) {
    std::string s(text);
    EXPECT_EQ(s.compare(0, 5, "NTLM "), 0) << s;
    std::string b64 = s.substr(5);
    Bytes out(b64.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    EXPECT_GT(n, 0);
    size_t pad = 0;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each '=' takes one off: a 32-byte
    // message is 44 characters with one '=', decodes to 33 bytes and is cut back to 32.
    while (!b64.empty() && b64[b64.size() - 1 - pad] == '=')
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

void Le16(Bytes& b, uint32_t v) {
    b.push_back(v & 0xff);
    b.push_back((v >> 8) & 0xff);
}
void Le32(Bytes& b, uint32_t v) {
    Le16(b, v & 0xffff);
    Le16(b, v >> 16);
}
void Field(Bytes& b, uint32_t len, uint32_t off) {
    Le16(b, len);
    Le16(b, len);
    Le32(b, off);
}
void Append(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}
// Each byte becomes one little-endian 16-bit unit with a zero high byte. That is UTF-16 for ASCII,
// while a UTF-8 sequence gives one unit for each of its bytes.
void AppendWide(Bytes& b, const std::string& s) {
    for (unsigned char c : s) {
        b.push_back(c);
        b.push_back(0);
    }
}

// A challenge reply as a proxy sends it.
std::string ChallengeReply(const Bytes& msg, const std::string& status = "HTTP/1.1 407") {
    // Four characters for each started group of three bytes, plus one for the terminating zero
    // EVP_EncodeBlock writes: 48 bytes need 64 + 1. The resize to n drops that zero again.
    std::string b64(4 * ((msg.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), msg.data(),
                            static_cast<int>(msg.size()));
    b64.resize(static_cast<size_t>(n));
    return status + " Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + b64 +
           "\r\nContent-Length: 0\r\n\r\n";
}

// Layout: signature 0-7, type 8-11, target name field 12-19, flags 20-23, challenge 24-31, then
// zeros up to 48, where the empty target name points. The signature must have seven characters, as
// its terminating zero is the eighth byte copied.
Bytes Type2(const std::string& challengeHex, const char* signature = "NTLMSSP") {
    Bytes m(signature, signature + 8);
    Le32(m, 2);
    Field(m, 0, 48);      // target name
    Le32(m, 0x00008201);  // flags
    Bytes c = FromHex(challengeHex);
    m.insert(m.end(), c.begin(), c.end());
    m.resize(48, 0);
    return m;
}

const std::string kChallenge = "0123456789abcdef";

class NtlmTest : public TransportTest {};

}  // namespace

TEST_F(NtlmTest, PublishedVersionOneVectors) {
    NtlmAuth auth;
    ASSERT_TRUE(auth.Init("Domain\\User", "Password"));
    const std::string reply = ChallengeReply(Type2(kChallenge));
    ASSERT_TRUE(auth.ParseType2Message(reply.data(), reply.size()));

    // Each hash is 16 bytes followed by five zeros, because the response splits 21 bytes into
    // three 7-byte DES keys, each encrypting the 8-byte challenge: 3 x 8 = 24 bytes.
    uint8_t lm[21], nt[21];
    ASSERT_TRUE(auth.CalcLMHash(lm, 21));
    ASSERT_TRUE(auth.CalcNTLMHash(nt, 21));
    EXPECT_EQ(Hex(lm, 16), "e52cac67419a9a224a3b108f3fa6cb6d");
    EXPECT_EQ(Hex(nt, 16), "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(Hex(lm + 16, 5), "0000000000");
    const Bytes challenge = FromHex(kChallenge);
    uint8_t resp[24];
    ASSERT_TRUE(auth.CalcResponse(lm, challenge.data(), resp));
    EXPECT_EQ(Hex(resp, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    ASSERT_TRUE(auth.CalcResponse(nt, challenge.data(), resp));
    EXPECT_EQ(Hex(resp, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // The authenticate message answers the challenge the proxy sent: its LM
    // and NT fields (length, room, offset) hold the same responses.
    char buf[4096];
    ASSERT_TRUE(auth.BuildType3Message(buf, sizeof(buf)));
    const Bytes t3 = DecodeMessage(buf);
    // Takes the offset of a field: LM is at 12, after signature and type, and NT 8 bytes later at
    // 20. Data outside the message gives an empty string, so the comparison fails without reading
    // past the end.
    auto response = [&](size_t field) {
        const size_t len = t3.at(field) | t3.at(field + 1) << 8;
        const size_t off = t3.at(field + 4) | t3.at(field + 5) << 8;
        EXPECT_EQ(len, 24u);
        EXPECT_LE(off + len, t3.size());
        return off + len <= t3.size() ? Hex(t3.data() + off, len) : std::string();
    };
    EXPECT_EQ(response(12), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(response(20), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

    uint8_t small[20];
    EXPECT_FALSE(auth.CalcLMHash(small, 20));
    EXPECT_FALSE(auth.CalcNTLMHash(nullptr, 21));
}

// Negotiate and authenticate messages laid out from the wire tables, with
// and without a domain.
TEST_F(NtlmTest, MessageBytes) {
    struct Case {
        std::string configured, domain, user;
    } cases[] = {{"dom\\User", "DOM", "User"}, {"User", "", "User"}};
    // The workstation is this computer's host name in upper case.
    char host[1024] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    std::string workstation(host);
    for (char& ch : workstation)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_FALSE(workstation.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        NtlmAuth auth;
        ASSERT_TRUE(auth.Init(c.configured, "Password"));
        char buf[4096];
        ASSERT_TRUE(auth.BuildType1Message(buf, sizeof(buf)));
        Bytes t1;
        Append(t1, std::string("NTLMSSP", 8));
        Le32(t1, 1);
        Le32(t1, 0x02808207 | (c.domain.empty() ? 0 : 0x1000) | 0x2000);
        // The fixed part is 8 + 4 + 4 + 8 + 8 = 32 bytes, so DOM sits at 32 and the workstation at
        // 35. Without a domain its field is all zeros, the workstation starts at 32 and flag
        // 0x1000 is off.
        Field(t1, c.domain.size(), c.domain.empty() ? 0 : 32);
        Field(t1, workstation.size(), 32 + c.domain.size());
        Append(t1, c.domain);
        Append(t1, workstation);
        EXPECT_EQ(Hex(DecodeMessage(buf).data(), DecodeMessage(buf).size()),
                  Hex(t1.data(), t1.size()));

        const std::string reply = ChallengeReply(Type2(kChallenge), "HTTP/1.0 407");
        ASSERT_TRUE(auth.ParseType2Message(reply.data(), reply.size()));
        ASSERT_TRUE(auth.BuildType3Message(buf, sizeof(buf)));
        // Names are sent as 16-bit units, hence the doubling. The fixed part is 8 + 4 + 6 x 8 + 4
        // = 64 bytes: DOM takes 64-69, User 70-77, the workstation starts at 78, and the two
        // 24-byte responses follow it.
        const uint32_t d = 2 * c.domain.size(), u = 2 * c.user.size(),
                       w = 2 * workstation.size();
        Bytes t3;
        Append(t3, std::string("NTLMSSP", 8));
        Le32(t3, 3);
        Field(t3, 24, 64 + d + u + w);
        Field(t3, 24, 64 + d + u + w + 24);
        Field(t3, d, 64);
        Field(t3, u, 64 + d);
        Field(t3, w, 64 + d + u);
        Field(t3, 0, 64 + d + u + w + 48);
        Le32(t3, 0x00008201 | (c.domain.empty() ? 0 : 0x1000) | 0x2000);
        AppendWide(t3, c.domain);
        AppendWide(t3, c.user);  // as configured, not upper-cased
        AppendWide(t3, workstation);
        // The same bytes as in PublishedVersionOneVectors: password and challenge are the same,
        // and neither domain nor user name enters these responses.
        Bytes lm = FromHex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
        Bytes nt = FromHex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
        t3.insert(t3.end(), lm.begin(), lm.end());
        t3.insert(t3.end(), nt.begin(), nt.end());
        Bytes got = DecodeMessage(buf);
        EXPECT_EQ(Hex(got.data(), got.size()), Hex(t3.data(), t3.size()));
    }
}

TEST_F(NtlmTest, LongAndNonAsciiPasswords) {
    // MD4 computed here through the installed legacy provider, not through
    // the client's code.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    // The path must be set before the load, which looks there for the module. The context belongs
    // to this test alone, so loading the provider here does not put it in OpenSSL's default
    // context.
    OSSL_PROVIDER_set_default_search_path(ctx, (testsupport::BinDir() + "/lib/legacy").c_str());
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    ASSERT_NE(legacy, nullptr);
    auto md4 = [&](const std::string& password) {
        Bytes wide;
        AppendWide(wide, password);
        EVP_MD* md = EVP_MD_fetch(ctx, "MD4", nullptr);
        unsigned char out[16];
        unsigned int n = 0;
        EVP_Digest(wide.data(), wide.size(), out, &n, md, nullptr);
        EVP_MD_free(md);
        return Hex(out, 16);
    };
    // Results come back through references because ASSERT_ needs a function returning void. A
    // failed one leaves only this lambda, and the test goes on.
    auto hashes = [](const std::string& password, std::string& lm, std::string& nt) {
        NtlmAuth auth;
        ASSERT_TRUE(auth.Init("User", password));
        uint8_t l[21], n[21];
        ASSERT_TRUE(auth.CalcLMHash(l, 21));
        ASSERT_TRUE(auth.CalcNTLMHash(n, 21));
        lm = Hex(l, 16);
        nt = Hex(n, 16);
    };
    std::string lmLong, ntLong, lm14, nt14, lmLower, ntLower;
    hashes("Password-Longer-Than-14", lmLong, ntLong);
    hashes("Password-Longe", lm14, nt14);
    hashes("password-longe", lmLower, ntLower);
    EXPECT_EQ(lmLong, lm14);   // LM: first 14 characters only
    EXPECT_EQ(lmLower, lm14);  // LM: upper-cased
    EXPECT_NE(ntLong, nt14);   // NT: all of it
    EXPECT_EQ(ntLong, md4("Password-Longer-Than-14"));
    std::string lmU, ntU;
    hashes("p\xC3\xA4ss", lmU, ntU);  // each UTF-8 byte one code unit
    EXPECT_EQ(ntU, md4("p\xC3\xA4ss"));
    // The md4 lambda fetches from ctx, so it must not be called from here on; the provider is
    // unloaded before the context that holds it.
    OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(ctx);
}

TEST_F(NtlmTest, ChallengeParseFailures) {
    Bytes good = Type2(kChallenge);
    // The challenge ends at byte 32, so 30 bytes cut off its last two.
    Bytes shortMsg(good.begin(), good.begin() + 30);
    struct Case {
        const char* name;
        std::string header;
    } cases[] = {
        {"not 407", ChallengeReply(good, "HTTP/1.1 200")},
        {"no header",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n\r\n"},
        {"empty token", "HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM \r\n\r\n"},
        {"fewer than 32 bytes", ChallengeReply(shortMsg)},
        {"wrong signature", ChallengeReply(Type2(kChallenge, "NTLMSSX"))},
    };
    for (const auto& c : cases) {
        NtlmAuth auth;
        ASSERT_TRUE(auth.Init("User", "Password"));
        EXPECT_FALSE(auth.ParseType2Message(c.header.data(), c.header.size())) << c.name;
    }
    NtlmAuth auth;
    EXPECT_FALSE(auth.ParseType2Message(nullptr, 10));
}

TEST_F(NtlmTest, InitAndLimits) {
    NtlmAuth auth;
    EXPECT_FALSE(auth.Init("", "pw"));
    EXPECT_FALSE(auth.Init("user", ""));
    ASSERT_TRUE(auth.Init("corp\\Alice", "pw"));
    EXPECT_EQ(auth.Domain(), "CORP");
    EXPECT_EQ(auth.User(), "Alice");
    EXPECT_FALSE(auth.Workstation().empty());
    char tiny[8];
    EXPECT_FALSE(auth.BuildType1Message(tiny, sizeof(tiny)));
    NtlmAuth longName;
    // Init takes the 1025-character name; only the last message refuses it. The buffer of 65536
    // bytes far exceeds the 2050 bytes of wide name, so room is not the cause.
    ASSERT_TRUE(longName.Init(std::string(1025, 'u'), "pw"));
    const std::string reply = ChallengeReply(Type2(kChallenge));
    ASSERT_TRUE(longName.ParseType2Message(reply.data(), reply.size()));
    std::vector<char> big(1 << 16);
    EXPECT_FALSE(longName.BuildType3Message(big.data(), static_cast<int>(big.size())));
}

// Pointing the program directory at one without the provider makes both hashes fail, and with them
// the authenticate message. The challenge still parses, since reading it takes no hashing.
TEST_F(NtlmTest, WithoutLegacyProviderTheHashesFail) {
    testsupport::TempDir noLib;
    SetExeDir(noLib.path());
    NtlmAuth auth;
    ASSERT_TRUE(auth.Init("User", "Password"));
    uint8_t h[21];
    EXPECT_FALSE(auth.CalcNTLMHash(h, 21));
    EXPECT_FALSE(auth.CalcLMHash(h, 21));
    const std::string reply = ChallengeReply(Type2(kChallenge));
    ASSERT_TRUE(auth.ParseType2Message(reply.data(), reply.size()));
    char buf[4096];
    EXPECT_FALSE(auth.BuildType3Message(buf, sizeof(buf)));
    EXPECT_NE(Log().find("failed to load legacy config"), std::string::npos);
}
