/*
 * Runs a real client against a scripted peer that plays relay and streamer on one connection, and
 * checks the change from the outer TLS session to the inner one. Each test starts a double,
 * connects to the port it printed and asks for the tunnel, where 1 means success and 0 or less a
 * refusal. The double records the bytes it saw as hex, marked outer or inner, which tells the
 * session that carried them. User settings outlive a single client, so later tunnels in a test
 * meet the certificate pins of earlier ones.
 */
#include <chrono>
#include <cstdio>
#include <thread>

#include "TransportTestBase.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "transport/SslClient.h"

using transporttest::Cert;
using transporttest::Process;

namespace {

// The relay-and-streamer double for one connection.
struct TunnelDouble {
    TunnelDouble(const std::string& mode, const std::string& streamerCert,
                 const std::string& recordPath) {
        process = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/tls_tunnel_double.py",
            "--cert", Cert("relay_ca.pem"), "--key", Cert("leaf.key"), "--streamer-cert",
            Cert(streamerCert), "--streamer-key", Cert("streamer.key"), "--mode", mode, "--record",
            recordPath});
        // WaitLine returns empty on time-out or end of output, and port then stays 0. From "PORT
        // 40123" the text after the first five characters is parsed, giving 40123.
        std::string line = process->WaitLine("PORT ");
        if (!line.empty())
            port = std::atoi(line.c_str() + line.find("PORT ") + 5);
    }
    std::unique_ptr<Process> process;
    int port = 0;
};

// Two lower-case digits per byte, as the record holds them: "relay" becomes 72656c6179.
std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

class TunnelTest : public TransportTest {
protected:
    std::string RecordPath() { return dir_ / "record.txt"; }
    std::string Record() { return testsupport::ReadFile(RecordPath()); }
    // Connects the outer session and runs the tunnel; returns its result.
    int OpenTunnel(SslClient& client, TunnelDouble& d, const std::string& deviceId) {
        client.SetDeviceId(deviceId);
        try {
            client.Connect("127.0.0.1", static_cast<uint16_t>(d.port));
        } catch (const std::string& text) {
            // The value -100 alone would satisfy the tests that expect 0 or less, so a failed
            // outer connection is also recorded as a failure here.
            ADD_FAILURE() << text;
            return -100;
        }
        return client.CreateSSLTunnelWithStreamer();
    }
};

}  // namespace

TEST_F(TunnelTest, HandOverToTheStreamerSession) {
    for (const std::string mode : {"ok", "tenth"}) {
        SCOPED_TRACE(mode);
        // A record left by the first round already holds inner-close and could end the wait below
        // too early.
        std::remove(RecordPath().c_str());
        TunnelDouble d(mode, "streamer1.pem", RecordPath());
        SslClient client;
        ASSERT_EQ(OpenTunnel(client, d, "dev-1"), 1);
        const std::string secret = "inner bytes only";
        ASSERT_EQ(client.Send(secret.data(), static_cast<int>(secret.size())),
                  static_cast<int>(secret.size()));
        std::string back(secret.size(), '\0');
        ASSERT_EQ(client.Recv(&back[0], static_cast<int>(back.size())),
                  static_cast<int>(back.size()));
        EXPECT_EQ(back, secret);
        client.Stop();
        // The double ends once it has seen the inner close.
        testsupport::WaitFor([&] { return Record().find("inner-close") != std::string::npos; });
        const std::string record = Record();
        // The explicit length keeps the zero byte after the nine characters of CSD:Ready; without
        // it the string would end before that byte.
        EXPECT_NE(record.find("outer " + Hex(std::string("CSD:Ready\0", 10))), std::string::npos)
            << record;
        EXPECT_NE(record.find("inner " + Hex(secret)), std::string::npos) << record;
        EXPECT_EQ(record.find("outer " + Hex(secret)), std::string::npos) << record;
        EXPECT_NE(record.find("inner-close"), std::string::npos) << record;
    }
}

TEST_F(TunnelTest, FailedExchangesKeepTheRelaySession) {
    {
        TunnelDouble d("short", "streamer1.pem", RecordPath());
        SslClient client;
        EXPECT_LE(OpenTunnel(client, d, "dev-1"), 0);
        EXPECT_NE(Log().find("[CreateSSLTunnelWithStreamer] Tunnel SSL result fail"),
                  std::string::npos);
    }
    TunnelDouble d("badinner", "streamer1.pem", RecordPath());
    SslClient client;
    // After this refusal Send and Recv must still use the outer session, which the outer entry in
    // the record confirms.
    EXPECT_LE(OpenTunnel(client, d, "dev-1"), 0);
    // The relay session still carries bytes.
    ASSERT_EQ(client.Send("relay", 5), 5);
    char buf[5];
    ASSERT_EQ(client.Recv(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "relay");
    EXPECT_NE(Record().find("outer " + Hex("relay")), std::string::npos);
}

// The first tunnel for a device stores the streamer's certificate and later ones must match it.
// dev-A pins streamer1, so streamer2 is refused there, while dev-B has no pin yet and accepts
// streamer2.
TEST_F(TunnelTest, StreamerCertificateIsPinnedPerDevice) {
    {
        TunnelDouble d("ok", "streamer1.pem", RecordPath());
        SslClient client;
        EXPECT_EQ(OpenTunnel(client, d, "dev-A"), 1);
    }
    EXPECT_FALSE(GetUserSettings().lock()->Value("StreamerCertSha256/dev-A").toString().isEmpty());
    {
        TunnelDouble d("ok", "streamer2.pem", RecordPath());
        SslClient client;
        EXPECT_LE(OpenTunnel(client, d, "dev-A"), 0);
        EXPECT_NE(Log().find("streamer certificate of device dev-A differs"), std::string::npos);
    }
    {
        TunnelDouble d("ok", "streamer2.pem", RecordPath());
        SslClient client;
        EXPECT_EQ(OpenTunnel(client, d, "dev-B"), 1);
    }
    // Successful runs above recorded the ready message, so the old file has to go before its
    // absence means anything.
    std::remove(RecordPath().c_str());
    TunnelDouble d("ok", "streamer1.pem", RecordPath());
    SslClient client;
    EXPECT_LE(OpenTunnel(client, d, ""), 0);  // no device id: refused
    EXPECT_EQ(Record().find("outer " + Hex(std::string("CSD:Ready\0", 10))), std::string::npos);
}

// An account whose name is not ASCII: the streamer pin lands in the same
// settings group as the state store's values for that account, so the
// account has one group and the pin is found again on the next tunnel.
TEST_F(TunnelTest, NonAsciiAccountKeepsOneSettingsGroup) {
    const std::string account = "j\xc3\xb6rg@example.test";  // UTF-8 bytes
    auto data = GetClientData().lock();
    ASSERT_TRUE(data);
    data->SetServiceStrings(account, "pw", "");
    data->SetAccountValue("Marker", 7, account);
    {
        TunnelDouble d("ok", "streamer1.pem", RecordPath());
        SslClient client;
        ASSERT_EQ(OpenTunnel(client, d, "dev-A"), 1);
    }
    auto settings = GetUserSettings().lock();
    settings->Sync();
    QStringList groups;
    settings->Batch([&](QSettings& s) { groups = s.childGroups(); });
    // Pins stored without an account sit in a top-level group of this name, which is not an
    // account group and must not be counted.
    groups.removeAll(QStringLiteral("StreamerCertSha256"));
    // Two groups here would mean that the pin and Marker were stored under different spellings of
    // the account.
    ASSERT_EQ(groups.size(), 1) << groups.join(',').toStdString();
    const QString group = UserSettings::AccountGroup(account);
    EXPECT_EQ(groups.front(), group);
    EXPECT_EQ(settings->Value(group + "/Marker").toInt(), 7);
    EXPECT_FALSE(settings->Value(group + "/StreamerCertSha256/dev-A").toString().isEmpty());
    // The pinned certificate is found: another streamer for the same device
    // is refused, the pinned one accepted.
    {
        TunnelDouble d("ok", "streamer2.pem", RecordPath());
        SslClient client;
        EXPECT_LE(OpenTunnel(client, d, "dev-A"), 0);
    }
    TunnelDouble d("ok", "streamer1.pem", RecordPath());
    SslClient client;
    EXPECT_EQ(OpenTunnel(client, d, "dev-A"), 1);
}
