/*
 * Runs SslClient against real TLS peers, with openssl s_server for protocol versions and the
 * tls_echo helper for certificates, pins, aborts, shutdown and concurrent use. Each peer is a
 * child process that prints its port, so it must be up before the client connects. TryConnect
 * gives the error text of a failed connect, or an empty string on success. That text is short, so
 * the log is searched for the actual reason.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "TransportTestBase.h"
#include "transport/SslClient.h"

using transporttest::Cert;
using transporttest::Process;
using transporttest::TlsEcho;

namespace {

// openssl s_server for one connection; the port comes from its ACCEPT line.
struct SServer {
    // Asks for port 0, so that the system picks a free one, and waits for the line that names it.
    // When no such line comes, port stays 0, which callers must check before they connect.
    explicit SServer(const std::vector<std::string>& versionArgs) {
        std::vector<std::string> argv = {"/usr/bin/openssl",
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:0",
                                         "-naccept",
                                         "1",
                                         "-cert",
                                         Cert("relay_ca.pem"),
                                         "-key",
                                         Cert("leaf.key")};
        argv.insert(argv.end(), versionArgs.begin(), versionArgs.end());
        process = std::make_unique<Process>(argv);
        std::string line = process->WaitLine("ACCEPT");
        if (!line.empty())
            port = std::atoi(line.c_str() + line.rfind(':') + 1);
    }
    // Owns the child. The destructor of Process stops it, so the server lives as long as this
    // struct.
    std::unique_ptr<Process> process;
    int port = 0;
};

// Returns the SHA-256 fingerprint as bare lower-case hex, the form in which the pins are stored.
// Everything up to the equals sign is dropped and then all that is not a hex digit, so "=AB:0F"
// becomes "ab0f".
std::string Fingerprint(const std::string& certPath) {
    auto r = testsupport::RunChild(
        {"/usr/bin/openssl", "x509", "-in", certPath, "-noout", "-fingerprint", "-sha256"});
    std::string out = r.out.substr(r.out.find('=') + 1);
    std::string hex;
    for (char c : out)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(c));
    return hex;
}

class SslClientTest : public TransportTest {};

}  // namespace

TEST_F(SslClientTest, ProtocolVersions) {
    // An empty thrown stands for success, and only then is version compared. An empty server list
    // leaves the choice of versions to s_server's defaults, which shows that the client alone
    // keeps the result at 1.2.
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::pair<const char*, bool>> settings;
        std::string thrown, version;
    } cases[] = {
        {"defaults", {"-tls1_2"}, {}, "", "TLSv1.2"},
        {"defaults, server any", {}, {}, "", "TLSv1.2"},
        {"1.3 enabled", {"-tls1_3"}, {{"EnableTls13", true}}, "", "TLSv1.3"},
        // s_server drops the connection without an alert, so this one is
        // "(1)" on a clean end of stream and "(5)" when the drop is a reset.
        {"defaults vs 1.3 only", {"-tls1_3"}, {}, "Failed to connect to server (", ""},
        {"no version left",
         {},
         {{"EnableTls12", false}, {"EnableTls13", false}},
         "Failed to connect to server (1)",
         ""},
        {"1.1 never",
         {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
         {{"EnableTls11", true}},
         "Failed to connect to server (1)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings last from one case to the next, so the three switches are cleared before a case
        // sets its own.
        GetUserSettings().lock()->Remove("EnableTls11");
        GetUserSettings().lock()->Remove("EnableTls12");
        GetUserSettings().lock()->Remove("EnableTls13");
        for (const auto& s : c.settings)
            Set(s.first, s.second);
        SServer server(c.server);
        ASSERT_GT(server.port, 0);
        SslClient client;
        const std::string thrown = TryConnect(client, server.port);
        // The text that stops at the bracket marks the case whose number may be 1 or 5. All other
        // cases must match in full.
        if (c.thrown == "Failed to connect to server (")
            EXPECT_TRUE(thrown == c.thrown + "1)" || thrown == c.thrown + "5)") << thrown;
        else
            EXPECT_EQ(thrown, c.thrown);
        if (c.thrown.empty()) {
            // The version as the client logs it once a tunnel is up.
            client.DumpSSLProtocolVersion();
            const std::string log = Log();
            // Searches from the end, so that a line of an earlier case cannot be picked up in
            // place of the newest one.
            const size_t at = log.rfind("Protocol Version: ");
            ASSERT_NE(at, std::string::npos) << log;
            // Cuts at the line end, so the version must match as a whole and not just by its
            // beginning.
            EXPECT_EQ(log.substr(at, log.find('\n', at) - at), "Protocol Version: " + c.version);
        } else {
            // No session came up: nothing can be sent over it, and the log
            // names the failed handshake.
            EXPECT_EQ(client.Send("x", 1), -1);
            EXPECT_NE(Log().find("Tunnel connect fail...("), std::string::npos);
        }
    }
}

TEST_F(SslClientTest, RelayCertificates) {
    // A chain, when given, is served in place of cert. The logLine is looked up only for refused
    // certificates and ends in OpenSSL's verify result: 10 for expired, 18 for self-signed, 20 for
    // an unknown issuer and 64 for an address that does not match.
    struct Case {
        const char* name;
        std::string cert, chain;
        bool accepted;
        std::string logLine;
    } cases[] = {
        {"issued by the CA", Cert("relay_ca.pem"), "", true, ""},
        {"issued by the intermediate", "", Cert("relay_inter_chain.pem"), true, ""},
        {"expired", Cert("relay_expired.pem"), "", false,
         "[VerifyCertificate] reject expired cert, nErr 10"},
        {"self-signed", Cert("relay_self.pem"), "", false,
         "[VerifyCertificate] reject self signed cert, nErr 18"},
        {"unknown CA", Cert("relay_unknown.pem"), "", false,
         "[VerifyCertificate] reject cert, nErr 20"},
        {"wrong address", Cert("relay_wrongip.pem"), "", false,
         "[VerifyCertificate] reject cert, nErr 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsEcho echo({"--connections", "1"}, c.cert, c.chain);
        ASSERT_GT(echo.port, 0);
        SslClient client;
        const std::string thrown = TryConnect(client, echo.port);
        if (c.accepted) {
            EXPECT_EQ(thrown, "");
            EXPECT_EQ(client.Send("ping", 4), 4);
            char buf[4];
            EXPECT_EQ(client.Recv(buf, 4), 4);
        } else {
            EXPECT_EQ(thrown, "Failed to connect to server (1)");
            EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
        }
    }
}

TEST_F(SslClientTest, HostlineAcceptsOnlyThePinnedCertificate) {
    // With this setting, a certificate that fails verification is still accepted if its
    // fingerprint is stored under the host it was reached by.
    Set("host-line", true);
    struct Case {
        const char* name;
        std::string pin;
        bool accepted;
    } cases[] = {
        {"no pin", "", false},
        {"other pin", Fingerprint(Cert("relay_ca.pem")), false},
        {"pinned", Fingerprint(Cert("relay_self.pem")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pin.empty())
            GetUserSettings().lock()->Remove("AcceptedCertSha256/127.0.0.1");
        else
            Set("AcceptedCertSha256/127.0.0.1", QString::fromStdString(c.pin));
        // The same self-signed certificate is served in all cases, so the pin alone decides the
        // outcome.
        TlsEcho echo({"--connections", "1"}, Cert("relay_self.pem"));
        SslClient client;
        EXPECT_EQ(TryConnect(client, echo.port),
                  c.accepted ? "" : "Failed to connect to server (1)");
    }
    // A verified certificate needs no pin.
    GetUserSettings().lock()->Remove("AcceptedCertSha256/127.0.0.1");
    TlsEcho echo({"--connections", "1"}, Cert("relay_ca.pem"));
    SslClient client;
    EXPECT_EQ(TryConnect(client, echo.port), "");
}

TEST_F(SslClientTest, ContextFailureAndFipsThrowAndTheProcessGoesOn) {
    TlsEcho echo({"--connections", "3"});
    {
        // The second argument takes the place of the function that creates the SSL context.
        // Returning null plays a failed creation.
        SslClient client(SslClient::Timeouts{},
                         [](OSSL_LIB_CTX*, const SSL_METHOD*) -> SSL_CTX* { return nullptr; });
        EXPECT_EQ(TryConnect(client, echo.port), "Failed to connect to server (1)");
    }
    EXPECT_NE(Log().find("[Init] SSL_CTX_new fail"), std::string::npos);

    Set("EnableFips", true);
    {
        SslClient client;
        EXPECT_EQ(TryConnect(client, echo.port),
                  "Failed to connect to server (FIPS provider not available)");
    }
    EXPECT_NE(Log().find("[Init] failed to load fips config, 1286"), std::string::npos) << Log();
    // The connect must fail and not go on without the provider, so the success message may not
    // appear either.
    EXPECT_EQ(Log().find("FIPS enabled"), std::string::npos);

    // The earlier failures must leave nothing behind in the process that would spoil a connect by
    // a new client.
    Set("EnableFips", false);
    SslClient client;
    EXPECT_EQ(TryConnect(client, echo.port), "");
}

TEST_F(SslClientTest, ConnectFailures) {
    // Names under .invalid are reserved and never resolve, so this fails at the name lookup and
    // the port does not matter.
    SslClient unresolved;
    EXPECT_EQ(TryConnect(unresolved, 443, "no-such-host.invalid"), "Failed to connect to server");
    SslClient refused;
    const transporttest::RefusingPort closed;
    EXPECT_EQ(TryConnect(refused, closed.Port()), "Failed to connect to server");
    // A second Connect on the same object starts from a fresh socket.
    TlsEcho echo({"--connections", "1"});
    EXPECT_EQ(TryConnect(refused, echo.port), "");
    EXPECT_EQ(refused.Send("again", 5), 5);
    char buf[5];
    EXPECT_EQ(refused.Recv(buf, 5), 5);
    // No data is pending here, so a read that went to the socket would block. Length 0 is answered
    // with 0 at once.
    EXPECT_EQ(refused.Recv(buf, 0), 0);
}

TEST_F(SslClientTest, AbortEndsBlockedRecvQuickly) {
    TlsEcho echo({"--connections", "2"});
    SslClient client;
    ASSERT_EQ(TryConnect(client, echo.port), "");
    // Written by the stopper thread and read only after join, so it needs no lock.
    std::chrono::steady_clock::time_point aborted;
    std::thread stopper([&] {
        // Gives the main thread time to block in Recv, so that Abort has a waiting reader to wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        aborted = std::chrono::steady_clock::now();
        client.Abort();
    });
    char buf[16];
    EXPECT_EQ(client.Recv(buf, sizeof(buf)), -1);
    auto returned = std::chrono::steady_clock::now();
    stopper.join();
    // Well under 100 ms on an idle machine; the margin only has to tell a
    // woken reader from one that sits out the 60 s read-idle limit, and stays
    // wide so that a loaded machine does not fail it.
    EXPECT_LT(returned - aborted, testsupport::kWaitLimit);
    // An abort is final for this object. Reads keep failing, and a later Connect neither throws
    // nor brings a connection.
    EXPECT_EQ(client.Recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(TryConnect(client, echo.port), "");  // returns without connecting
    EXPECT_EQ(client.Recv(buf, 1), -1);
}

TEST_F(SslClientTest, StopSendsCloseNotification) {
    TlsEcho echo({"--connections", "1"});
    SslClient client;
    ASSERT_EQ(TryConnect(client, echo.port), "");
    EXPECT_EQ(client.Send("x", 1), 1);
    char c;
    EXPECT_EQ(client.Recv(&c, 1), 1);
    client.Stop();
    // The client's log alone would only tell that the notification was sent. The output of the
    // other side shows that it arrived.
    EXPECT_NE(echo.process->WaitLine("CLOSE_NOTIFY"), "");
    EXPECT_NE(Log().find("[Stop] Ssl shutdown success"), std::string::npos);
}

// One reader and two writers on one client: every frame comes back whole and
// in order per writer.
TEST_F(SslClientTest, OneReaderTwoWritersThroughEcho) {
    TlsEcho echo({"--connections", "1"});
    SslClient client;
    ASSERT_EQ(TryConnect(client, echo.port), "");
    // A limit of 64 MiB shared by both writers, headers included.
    const size_t kTotal = 64u << 20;
    // Mixes tiny frames with some larger than a TLS record, which holds at most 16384 bytes. A
    // frame of 65539 bytes needs five records.
    const int kSizes[] = {16, 65539, 1000, 4096, 17, 32768, 65539, 250};
    // Travels as 12 raw bytes. Both ends are in this process, so layout and byte order agree.
    struct Header {
        uint32_t writer, seq, len;
    };
    std::atomic<size_t> queued{0};
    // Sends frames until the shared limit is used up, then an end mark without payload. Header and
    // payload go out in one Send, since with two calls the other writer could get in between. A
    // failed Send ends the writer without the mark, and the reader then stops at its own failed
    // read.
    auto writer = [&](uint32_t id) {
        std::vector<char> frame;
        for (uint32_t seq = 0;; ++seq) {
            // Adding the id shifts the order of sizes between the writers: at seq 0, writer 1
            // sends 65539 bytes and writer 2 sends 1000.
            const uint32_t len = static_cast<uint32_t>(kSizes[(seq + id) % 8]);
            // The value returned is the total before this frame, so the frame that crosses the
            // limit is still sent and the next attempt stops.
            if (queued.fetch_add(len + sizeof(Header)) >= kTotal)
                break;
            frame.resize(sizeof(Header) + len);
            Header h{id, seq, len};
            std::memcpy(frame.data(), &h, sizeof(h));
            // Each byte depends on frame, position and writer: seq 2, position 3 and writer 1 give
            // 62 + 3 + 1 = 66. Lost, shifted or mixed bytes therefore show up.
            for (uint32_t i = 0; i < len; ++i)
                frame[sizeof(h) + i] = static_cast<char>(seq * 31 + i + id);
            if (client.Send(frame.data(), static_cast<int>(frame.size())) !=
                static_cast<int>(frame.size()))
                return;
        }
        // The limit stops the loop long before seq could reach UINT32_MAX, so the mark cannot be
        // taken for a frame.
        Header end{id, UINT32_MAX, 0};
        client.Send(&end, sizeof(end));
    };
    std::thread w1(writer, 1), w2(writer, 2);
    // Indexed by writer id, 1 or 2. Slot 0 is not used.
    uint32_t next[3] = {0, 0, 0};
    int ended = 0;
    size_t bad = 0;
    std::vector<char> payload;
    while (ended < 2) {
        Header h{};
        if (client.Recv(&h, sizeof(h)) != static_cast<int>(sizeof(h))) {
            ADD_FAILURE() << "header read failed";
            break;
        }
        ASSERT_TRUE(h.writer == 1 || h.writer == 2);
        if (h.seq == UINT32_MAX) {
            ++ended;
            continue;
        }
        // Compares with the number that is due and moves on in one step. A lost, repeated or
        // swapped frame fails here, while the order between the two writers is left open.
        ASSERT_EQ(h.seq, next[h.writer]++);
        // Checked before the resize, so a garbled length cannot ask for a huge buffer.
        ASSERT_LE(h.len, 65539u);
        payload.resize(h.len);
        ASSERT_EQ(client.Recv(payload.data(), static_cast<int>(h.len)), static_cast<int>(h.len));
        for (uint32_t i = 0; i < h.len; ++i)
            if (payload[i] != static_cast<char>(h.seq * 31 + i + h.writer))
                ++bad;
    }
    w1.join();
    w2.join();
    EXPECT_EQ(bad, 0u);
    // Keeps the test from passing on hardly any traffic. Eight frames take 169321 bytes with their
    // headers, so 64 MiB makes about 3170 frames.
    EXPECT_GT(next[1] + next[2], 1000u);
}
