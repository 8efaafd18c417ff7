// Header lines and the Authorization line by held credentials.
#include <QByteArray>

#include "ServiceTestSupport.h"
#include "common/SettingsCipher.h"

namespace {

std::vector<std::string> Names(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const auto& l : lines)
        names.push_back(l.substr(0, l.find(':')));
    return names;
}

std::string AuthorizationOf(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (l.rfind("Authorization: ", 0) == 0)
            return l.substr(15);
    return "";
}

}  // namespace

TEST_F(ServiceTest, HeaderSetByHeldCredentials) {
    service_->device_id_ = "dev-1";
    service_->account_email_ = "a@b.c";

    service_->access_token_ = "acc";
    service_->SetHeaders(kAuthBearer, "json");
    auto lines = service_->curl_.Headers();
    EXPECT_EQ(Names(lines), (std::vector<std::string>{"Content-Type", "User-Agent", "Authorization",
                                                      "X-VN-DevUUID", "Date", "Accept-Language"}));
    EXPECT_EQ(lines[0], "Content-Type: application/json");
    EXPECT_EQ(lines[2], "Authorization: Bearer acc");
    EXPECT_EQ(lines[3], "X-VN-DevUUID: dev-1");
    EXPECT_NE(lines[4].find(" GMT"), std::string::npos);
    service_->curl_.Headers().clear();

    // Only the auth token: T1, kept after the auth token changes.
    service_->access_token_.clear();
    service_->auth_token_ = "auth-1";
    service_->SetHeaders(kAuthBearer, "x-www-form-urlencoded");
    const std::string t1 = "T1 " + QByteArray("a@b.c:auth-1").toBase64().toStdString();
    EXPECT_EQ(AuthorizationOf(service_->curl_.Headers()), t1);
    service_->curl_.Headers().clear();
    service_->auth_token_ = "auth-2";
    service_->SetHeaders(kAuthBearer, "x-www-form-urlencoded");
    EXPECT_EQ(AuthorizationOf(service_->curl_.Headers()), t1);
    service_->curl_.Headers().clear();

    // None and 3 never carry one.
    for (int kind : {static_cast<int>(kAuthNone), 3}) {
        service_->SetHeaders(kind, "json");
        EXPECT_EQ(service_->curl_.Headers().size(), 5u) << kind;
        EXPECT_EQ(AuthorizationOf(service_->curl_.Headers()), "") << kind;
        service_->curl_.Headers().clear();
    }
}

TEST_F(ServiceTest, E1LineDeciphersToTheCredentials) {
    SetCipherClock([] { return int64_t{1700000000123}; });
    std::string key;
    const int expectedNumber = PickKeyFromTableA(key);
    service_->account_email_ = "a@b.c";
    service_->password_ = "pa:ss";
    service_->SetHeaders(kAuthBearer, "json");
    const std::string auth = AuthorizationOf(service_->curl_.Headers());
    ASSERT_EQ(auth.rfind("E1:", 0), 0u) << auth;
    const size_t blank = auth.find(' ');
    EXPECT_EQ(std::stoi(auth.substr(3, blank - 3)), expectedNumber);
    const QByteArray cipher =
        QByteArray::fromBase64(QByteArray::fromStdString(auth.substr(blank + 1)));
    std::vector<uint8_t> out;
    int length = kCipherBufferSize;
    ASSERT_TRUE(AesDecrypt(key.c_str(), cipher.toStdString(), out, &length));
    EXPECT_EQ(std::string(out.begin(), out.end()),
              QByteArray("a@b.c:pa:ss").toBase64().toStdString());
    service_->curl_.Headers().clear();

    service_->password_.clear();
    service_->SetHeaders(kAuthBearer, "json");
    EXPECT_EQ(service_->curl_.Headers().size(), 5u);
    SetCipherClock(nullptr);
}
