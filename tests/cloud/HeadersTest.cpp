// Header lines and the Authorization line by held credentials.
#include <QByteArray>

#include "RequestTestSupport.h"
#include "ServiceTestSupport.h"
#include "common/DeviceIdentity.h"
#include "common/SettingsCipher.h"

namespace {

using requesttest::kApi;

// The header lines the service sets on every request, in the order sent
// (curl's own lines left out).
std::vector<std::string> OwnHeaderNames(const QJsonObject& e) {
    static const std::vector<std::string> own = {"Content-Type", "User-Agent",   "Authorization",
                                                 "X-VN-DevUUID", "Date",         "Accept-Language"};
    std::vector<std::string> names;
    for (const QJsonValue& h : e.value("headers").toArray()) {
        const std::string name = h.toArray().at(0).toString().toStdString();
        for (const std::string& o : own)
            if (QString::fromStdString(name).compare(QString::fromStdString(o),
                                                     Qt::CaseInsensitive) == 0)
                names.push_back(o);
    }
    return names;
}

std::string AuthorizationLine(ZNBService& service) {
    const std::string line = service.HeldBearerAuthorization();
    const std::string prefix = "Authorization: ";
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line;
}

class HeadersTest : public requesttest::RequestTest {
protected:
    // One bearer request (the team lookup) as it reached the stand-in.
    QJsonObject BearerRequest() {
        cloud_->Reset();
        Thrown([&] { service_->TeamAPI(); });
        return Only(kApi + "/team");
    }
};

}  // namespace

TEST_F(HeadersTest, HeaderSetByHeldCredentials) {
    // The access token: Bearer, with the common lines around it.
    HandAccessToken(*service_, "acc");
    QJsonObject e = BearerRequest();
    EXPECT_EQ(OwnHeaderNames(e), (std::vector<std::string>{"Content-Type", "User-Agent",
                                                           "Authorization", "X-VN-DevUUID", "Date",
                                                           "Accept-Language"}));
    EXPECT_EQ(cloudtest::HeaderOf(e, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(cloudtest::HeaderOf(e, "Authorization"), "Bearer acc");
    EXPECT_EQ(cloudtest::HeaderOf(e, "X-VN-DevUUID"), GetDeviceUuid());
    EXPECT_NE(cloudtest::HeaderOf(e, "Date").find(" GMT"), std::string::npos);

    // Only the auth token: T1, kept after the auth token changes.
    service_->ClearCredentials();
    service_->SetAccountEmail("a@b.c");
    HandSignInTokens(*service_, "", "", "auth-1");
    const std::string t1 = "T1 " + QByteArray("a@b.c:auth-1").toBase64().toStdString();
    EXPECT_EQ(cloudtest::HeaderOf(BearerRequest(), "Authorization"), t1);
    HandSignInTokens(*service_, "", "", "auth-2");
    EXPECT_EQ(cloudtest::HeaderOf(BearerRequest(), "Authorization"), t1);
    EXPECT_EQ(AuthorizationLine(*service_), t1);

    // A request without authorization never carries one, whatever is held.
    cloud_->Reset();
    Thrown([&] { service_->SessionLogAPI(); });
    e = Only(kApi + "/session");
    EXPECT_EQ(OwnHeaderNames(e), (std::vector<std::string>{"Content-Type", "User-Agent",
                                                           "X-VN-DevUUID", "Date",
                                                           "Accept-Language"}));
}

TEST_F(ServiceTest, E1LineDeciphersToTheCredentials) {
    service_->SetAccountEmail("a@b.c");
    service_->SetPassword("pa:ss");
    const std::string auth = AuthorizationLine(*service_);
    ASSERT_EQ(auth.rfind("E1:", 0), 0u) << auth;
    const size_t blank = auth.find(' ');
    // The number names a key of table A; the text deciphers under it.
    const int index = CipherKeyIndex(auth.substr(3, blank - 3), 2);
    ASSERT_GE(index, 0) << auth;
    const std::string key = kCipherKeysA[index];
    const QByteArray cipher =
        QByteArray::fromBase64(QByteArray::fromStdString(auth.substr(blank + 1)));
    std::vector<uint8_t> out;
    int length = kCipherBufferSize;
    ASSERT_TRUE(AesDecrypt(key.c_str(), cipher.toStdString(), out, &length));
    EXPECT_EQ(std::string(out.begin(), out.end()),
              QByteArray("a@b.c:pa:ss").toBase64().toStdString());

    // Without a password there is no line to send.
    service_->SetPassword(std::string());
    EXPECT_EQ(service_->HeldBearerAuthorization(), "");
}
