/*
 * Builds and reads the messages of the NTLM exchange as byte arrays with fixed field positions,
 * numbers stored low byte first. The calls must run in the order Init, BuildType1Message,
 * ParseType2Message, BuildType3Message: Init sets the names and the password, the parse stores the
 * proxy's eight challenge bytes, and the last step answers them. That answer comes from two
 * password hashes, each put through CalcResponse with the same challenge. Both builds end in
 * WriteMessage, which refuses a buffer that is too small instead of cutting the text.
 */
#include "transport/NtlmAuth.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/Logger.h"
#include "common/OpenSslProvider.h"
#include "transport/SymmetricCipher.h"

namespace {

constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr uint32_t kType1Flags = 0x02808207;
constexpr uint32_t kType3Flags = 0x00008201;
constexpr uint32_t kFlagDomainSupplied = 0x00001000;
constexpr uint32_t kFlagWorkstationSupplied = 0x00002000;

std::string UpperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Each byte becomes one 16-bit unit, low byte first: "Ab" gives 41 00 62 00. ASCII text thus turns
// into UTF-16LE, the form used for the type 3 names and the MD4 input.
std::vector<uint8_t> Widen(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

void Put16(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    m[at] = static_cast<uint8_t>(v & 0xff);
    m[at + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
}

void Put32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    Put16(m, at, v & 0xffff);
    Put16(m, at + 2, v >> 16);
}

// Length, maximum length and offset of one payload field.
void PutField(std::vector<uint8_t>& m, size_t at, size_t len, size_t offset) {
    // Only the low 16 bits of len are stored; kMaxNameChars keeps a name at 2048 bytes or less
    // even after Widen, far below 65536.
    Put16(m, at, static_cast<uint32_t>(len));
    Put16(m, at + 2, static_cast<uint32_t>(len));
    Put32(m, at + 4, static_cast<uint32_t>(offset));
}

// "NTLM " and the Base64 text, NUL-terminated, when it fits.
bool WriteMessage(const std::vector<uint8_t>& msg, char* buf, int size) {
    // Three bytes give four characters, rounded up: a 40-byte message needs 56, plus 5 for "NTLM "
    // and 1 for the NUL, 62 in all.
    const size_t b64Len = 4 * ((msg.size() + 2) / 3);
    if (5 + b64Len + 1 > static_cast<size_t>(size))
        return false;
    std::memcpy(buf, "NTLM ", 5);
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf + 5), msg.data(),
                    static_cast<int>(msg.size()));
    buf[5 + b64Len] = '\0';
    return true;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    return -1;
}

// Skips characters outside the alphabet; "=" counts as zero; each group of
// four gives three bytes.
std::vector<uint8_t> DecodeBase64Lenient(const std::string& token) {
    std::vector<uint8_t> out;
    out.reserve(token.size());
    uint32_t group = 0;
    int count = 0;
    for (char c : token) {
        int v = Base64Value(c);
        if (v < 0)
            continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        // Only full groups give bytes, so one to three characters left at the end are dropped.
        // Padding does fill a group: "TlQ=" gives 4E 54 00, so the result can be up to two bytes
        // longer than the encoded data.
        if (++count == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    return out;
}

// Seven key bytes spread over the upper seven bits of eight DES key bytes.
std::vector<uint8_t> DesKey(const uint8_t* k7) {
    std::vector<uint8_t> k(8);
    // DES ignores the lowest bit of each key byte, so a bit that falls there is repeated at the
    // top of the next one: k7[0] = 0x01 gives k[0] = 0x01, where it has no effect, and sets 0x80
    // in k[1], where it counts.
    k[0] = k7[0];
    k[1] = static_cast<uint8_t>((k7[0] << 7) | (k7[1] >> 1));
    k[2] = static_cast<uint8_t>((k7[1] << 6) | (k7[2] >> 2));
    k[3] = static_cast<uint8_t>((k7[2] << 5) | (k7[3] >> 3));
    k[4] = static_cast<uint8_t>((k7[3] << 4) | (k7[4] >> 4));
    k[5] = static_cast<uint8_t>((k7[4] << 3) | (k7[5] >> 5));
    k[6] = static_cast<uint8_t>((k7[5] << 2) | (k7[6] >> 6));
    k[7] = static_cast<uint8_t>(k7[6] << 1);
    return k;
}

bool DesEncrypt(const uint8_t* key7, const uint8_t* data8, uint8_t* out8) {
    // Without padding one 8-byte block gives exactly 8 bytes; with it a second block would follow
    // and the length check below would fail.
    unsigned int padding = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding),
                           OSSL_PARAM_END};
    std::vector<uint8_t> plain(data8, data8 + 8);
    std::vector<uint8_t> out;
    if (EncryptSymmetric("DES-ECB", plain, out, DesKey(key7), {}, params) != 8)
        return false;
    std::memcpy(out8, out.data(), 8);
    return true;
}

}  // namespace

bool NtlmAuth::Init(const std::string& user, const std::string& password) {
    if (user.empty() || password.empty())
        return false;
    // Only the first backslash splits: "corp\ann" gives domain "CORP" and user "ann". The user
    // name keeps its case, unlike the domain and the workstation.
    size_t slash = user.find('\\');
    if (slash != std::string::npos) {
        domain_ = user.substr(0, slash);
        user_ = user.substr(slash + 1);
    } else {
        domain_.clear();
        user_ = user;
    }
    password_ = password;
    char host[1024] = {};
    bool ok = gethostname(host, sizeof(host) - 1) == 0;
    workstation_ = UpperAscii(host);
    domain_ = UpperAscii(domain_);
    return ok;
}

bool NtlmAuth::BuildType1Message(char* buf, int size) {
    if (!buf || size <= 0)
        return false;
    if (domain_.size() > kMaxNameChars || workstation_.size() > kMaxNameChars)
        return false;
    const size_t d = domain_.size();
    const size_t w = workstation_.size();
    // Names go in as single bytes behind a 32-byte fixed part: with "CORP" and "PC1" the domain
    // lies at 32, the workstation at 36, and the message is 39 bytes long.
    std::vector<uint8_t> m(32 + d + w, 0);
    std::memcpy(m.data(), kSignature, 8);
    Put32(m, 8, 1);
    uint32_t flags = kType1Flags;
    if (d)
        flags |= kFlagDomainSupplied;
    if (w)
        flags |= kFlagWorkstationSupplied;
    Put32(m, 12, flags);
    PutField(m, 16, d, d ? 32 : 0);
    PutField(m, 24, w, w ? 32 + d : 0);
    std::memcpy(m.data() + 32, domain_.data(), d);
    std::memcpy(m.data() + 32 + d, workstation_.data(), w);
    return WriteMessage(m, buf, size);
}

bool NtlmAuth::ParseType2Message(const char* header, size_t len) {
    if (!header || len == 0)
        return false;
    const std::string text(header, len);
    if (text.compare(0, 12, "HTTP/1.0 407") != 0 && text.compare(0, 12, "HTTP/1.1 407") != 0)
        return false;
    static const std::string kKey = "Proxy-Authenticate: NTLM ";
    // The key ends in a space, so a line that merely offers NTLM, without a token, is not taken
    // for a challenge.
    size_t at = text.find(kKey);
    if (at == std::string::npos)
        return false;
    size_t start = at + kKey.size();
    size_t end = text.find_first_of("\r\n", start);
    std::string token =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (token.empty())
        return false;
    std::vector<uint8_t> msg = DecodeBase64Lenient(token);
    // The challenge fills bytes 24 to 31, so 32 is the least length that can be read.
    if (msg.size() < 32)
        return false;
    if (std::memcmp(msg.data(), kSignature, 8) != 0 || msg[8] != 2)
        return false;
    std::memcpy(challenge_, msg.data() + 24, 8);
    return true;
}

bool NtlmAuth::BuildType3Message(char* buf, int size) {
    if (!buf || size <= 0)
        return false;
    if (domain_.size() > kMaxNameChars || user_.size() > kMaxNameChars ||
        workstation_.size() > kMaxNameChars)
        return false;
    uint8_t lmHash[21], ntHash[21];
    if (!CalcLMHash(lmHash, sizeof(lmHash)) || !CalcNTLMHash(ntHash, sizeof(ntHash)))
        return false;
    uint8_t lmResp[24], ntResp[24];
    if (!CalcResponse(lmHash, challenge_, lmResp) || !CalcResponse(ntHash, challenge_, ntResp))
        return false;

    const std::vector<uint8_t> dom = Widen(domain_);
    const std::vector<uint8_t> usr = Widen(user_);
    const std::vector<uint8_t> wks = Widen(workstation_);
    // The payload follows the 64-byte fixed part without gaps. For "CORP", "ann" and "PC1" the
    // widened names take 8, 6 and 6 bytes, so they start at 64, 72 and 78, the responses at 84 and
    // 108, and the total is 132.
    const size_t domOff = 64;
    const size_t usrOff = domOff + dom.size();
    const size_t wksOff = usrOff + usr.size();
    const size_t lmOff = wksOff + wks.size();
    const size_t ntOff = lmOff + 24;
    const size_t total = ntOff + 24;
    std::vector<uint8_t> m(total, 0);
    std::memcpy(m.data(), kSignature, 8);
    Put32(m, 8, 3);
    PutField(m, 12, 24, lmOff);
    PutField(m, 20, 24, ntOff);
    PutField(m, 28, dom.size(), domOff);
    PutField(m, 36, usr.size(), usrOff);
    PutField(m, 44, wks.size(), wksOff);
    // An empty field, pointing at the end of the message.
    PutField(m, 52, 0, total);
    uint32_t flags = kType3Flags;
    if (!dom.empty())
        flags |= kFlagDomainSupplied;
    if (!wks.empty())
        flags |= kFlagWorkstationSupplied;
    Put32(m, 60, flags);
    // An empty field may have no storage at all: copying from it is undefined.
    if (!dom.empty())
        std::memcpy(m.data() + domOff, dom.data(), dom.size());
    if (!usr.empty())
        std::memcpy(m.data() + usrOff, usr.data(), usr.size());
    if (!wks.empty())
        std::memcpy(m.data() + wksOff, wks.data(), wks.size());
    std::memcpy(m.data() + lmOff, lmResp, 24);
    std::memcpy(m.data() + ntOff, ntResp, 24);
    return WriteMessage(m, buf, size);
}

bool NtlmAuth::CalcLMHash(uint8_t* out, int size) {
    if (!out || size != 21)
        return false;
    std::memset(out, 0, 21);
    uint8_t pw[14] = {};
    // The password is cut to 14 bytes, upper-cased and zero padded; each half then keys one
    // encryption of the same constant. That fills 16 bytes, and the last five stay zero from the
    // memset.
    const std::string upper = UpperAscii(password_.substr(0, 14));
    std::memcpy(pw, upper.data(), upper.size());
    static const uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    return DesEncrypt(pw, kMagic, out) && DesEncrypt(pw + 7, kMagic, out + 8);
}

bool NtlmAuth::CalcNTLMHash(uint8_t* out, int size) {
    if (!out || size != 21)
        return false;
    std::memset(out, 0, 21);
    // Letter case and the full length count here, unlike in the LM hash.
    const std::vector<uint8_t> wide = Widen(password_);
    OSSL_LIB_CTX* ctx = nullptr;
    int rc = LoadOpenSslProviderConfig(&ctx, QStringLiteral("legacy/legacy.cnf"));
    if (rc != 0) {
        LOG_ERROR("failed to load legacy config, {}", rc);
        return false;
    }
    bool ok = false;
    EVP_MD* md = EVP_MD_fetch(ctx, "MD4", nullptr);
    if (!md) {
        LOG_ERROR("failed to fetch MD4 with legacy provider, %s");
    } else {
        EVP_MD_CTX* mdCtx = EVP_MD_CTX_new();
        unsigned int len = 0;
        uint8_t digest[EVP_MAX_MD_SIZE];
        ok = mdCtx && EVP_DigestInit_ex(mdCtx, md, nullptr) == 1 &&
             EVP_DigestUpdate(mdCtx, wide.data(), wide.size()) == 1 &&
             EVP_DigestFinal_ex(mdCtx, digest, &len) == 1 && len == 16;
        if (ok)
            std::memcpy(out, digest, 16);
        // md was fetched from ctx, so it is released before ctx; freeing a null mdCtx does
        // nothing.
        EVP_MD_CTX_free(mdCtx);
        EVP_MD_free(md);
    }
    OSSL_LIB_CTX_free(ctx);
    return ok;
}

bool NtlmAuth::CalcResponse(const uint8_t* hash, const uint8_t* challenge, uint8_t* out) {
    // The keys are hash bytes 0 to 6, 7 to 13 and 14 to 20. The last one holds two real hash bytes
    // and five zeros, so the caller's buffer must have those zeros set.
    return DesEncrypt(hash, challenge, out) && DesEncrypt(hash + 7, challenge, out + 8) &&
           DesEncrypt(hash + 14, challenge, out + 16);
}
