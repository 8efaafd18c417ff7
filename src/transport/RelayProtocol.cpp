/*
 * Sets up a relay stream in two phases. A probe asks on a connection of its own whether the relay
 * accepts the key; then the client is renewed and a second connection joins the stream by request,
 * reply header, Ready token, echoed heartbeats and acknowledgement, plus a TLS tunnel if the relay
 * asked for one. ProbeRelayServer runs both phases with up to three tries each and maps their
 * results to its own codes. In the inner steps a positive int means success. The abort flag is
 * polled between client calls, so it does not interrupt one that blocks.
 */
#include "transport/RelayProtocol.h"

#include <QLoggingCategory>
#include <QVariant>
#include <QtDebug>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "transport/RelayClient.h"
#include "transport/RelayParsers.h"
#include "transport/SslClient.h"
#include "transport/WebSocketClient.h"

namespace {

constexpr int kTokenSize = RelayTokenReader::kSize;
// A long, to match the body length in std::min, yet small enough that each piece fits the int that
// Recv takes.
constexpr long kBodyChunk = 65536;
// RenewClient reads the id back from this property, so an id set with SetDeviceId alone would be
// lost on renewal.
constexpr const char* kDeviceIdProperty = "relayDeviceId";

// An empty function means a real sleep, which an abort does not cut short.
void RelaySleep(const RelaySleepFunction& pause, int ms) {
    if (pause)
        pause(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Connects; a thrown text is logged. False on failure.
bool ConnectClient(RelayClient& client, const char* host, uint16_t port) {
    // A std::string is not a std::exception, so each needs its own handler; other thrown types
    // pass through to the caller.
    try {
        client.Connect(host, port);
        return true;
    } catch (const std::string& error) {
        LOG_ERROR("Failed to connect: {}", error);
    } catch (const std::exception& error) {
        LOG_ERROR("Failed to connect: {}", error.what());
    }
    return false;
}

// Reads the reply header one byte at a time up to the blank line or the
// reader's limit. Returns the last Recv result (> 0 on success). With
// `abortFlag`, an abort stops the reading and leaves what was read.
int ReadHeader(RelayClient& client, std::string& header, const std::atomic<bool>* abortFlag) {
    RelayHeaderReader reader;
    int ret = -1;
    while (!reader.Complete()) {
        // An abort before the first byte returns the initial -1. Later it returns the last
        // positive result with a partial header, which reads as kOther when it is shorter than a
        // status.
        if (abortFlag && abortFlag->load())
            break;
        char byte = 0;
        // Reads single bytes because a body or the tokens follow directly, and bytes taken too far
        // could not be put back.
        ret = client.Recv(&byte, 1);
        if (ret <= 0) {
            LOG_ERROR("Relay response error, ret is {}", ret);
            header = reader.Text();
            return ret;
        }
        reader.Add(byte);
    }
    header = reader.Text();
    return ret;
}

// Reads and drops `length` bytes in bounded pieces, so a peer's number never
// sizes an allocation. Returns the last Recv result.
int DropBody(RelayClient& client, long length) {
    // length must be positive, as the caller checks: a negative one would become a huge size here.
    std::vector<char> buffer(static_cast<size_t>(std::min(length, kBodyChunk)));
    int ret = 1;
    while (length > 0) {
        const int piece = static_cast<int>(std::min(length, kBodyChunk));
        ret = client.Recv(buffer.data(), piece);
        // A short piece becomes -1, so the caller's test for ret <= 0 catches it. A body of 70000
        // bytes is read as 65536 and then 4464.
        if (ret != piece)
            return ret > 0 ? -1 : ret;
        length -= piece;
    }
    return ret;
}

// Readies the client for another connection. A websocket client is reset in place, but an
// SslClient is replaced by a new object carrying the same device id, which is why the pointer
// comes by reference. A null client is left alone.
void RenewClient(std::shared_ptr<RelayClient>& client) {
    if (auto* ws = dynamic_cast<WebSocketClient*>(client.get())) {
        LOG_INFO("Reset client ws");
        ws->Reset();
        return;
    }
    if (auto* ssl = dynamic_cast<SslClient*>(client.get())) {
        LOG_INFO("Reset client ssl");
        const std::string deviceId = ssl->property(kDeviceIdProperty).toString().toStdString();
        auto fresh = std::make_shared<SslClient>();
        if (!deviceId.empty())
            SetRelayClientDeviceId(*fresh, deviceId);
        client = fresh;
    }
    // Other kinds (test doubles) are reused as they are.
}

}  // namespace

// These characters need no escaping in a URL query. A space or a line break in the key would end
// the request target or start a header line of its own. An empty key passes.
bool IsRelayKeySafe(const std::string& key) {
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

void SetRelayClientDeviceId(SslClient& client, const std::string& deviceId) {
    client.SetDeviceId(deviceId);
    client.setProperty(kDeviceIdProperty, QString::fromStdString(deviceId));
}

// Returns a positive number when the relay accepts the key, -403, -404 or -407 for those replies,
// and 0 or another negative number for other failures. The client's connection is used up
// afterwards; ProbeRelayServer renews it.
int ProbeRelayStreamer(std::shared_ptr<RelayClient>& client, const char* host, uint16_t port,
                       const char* relayKey, const std::atomic<bool>& abortFlag,
                       const RelaySleepFunction& pause) {
    if (!client || abortFlag.load())
        return -1;
    if (!ConnectClient(*client, host, port))
        return -1;

    // When the encoder gives no value, the probe still goes out with an empty qxc_key_id.
    const std::optional<std::string> keyId = HexEncodeUrl(relayKey);
    const std::string request =
        "GET /api/qxc_probe.json?qxc_key_id=" + keyId.value_or("") + " HTTP/1.0\r\n\r\n";
    RelaySleep(pause, 500);
    const int sent = client->Send(request.data(), static_cast<int>(request.size()));
    if (sent < 0) {
        LOG_ERROR("Failed to send");
        return sent;
    }

    std::string header;
    const int ret = ReadHeader(*client, header, &abortFlag);
    if (ret <= 0)
        return ret;
    LOG_DEBUG("Relay Response is: \n[[[[[[\n{}\n]]]]]]", RelayHeaderForLog(header, relayKey ? relayKey : ""));

    switch (ReadRelayStatus(header)) {
        case RelayStatus::kForbidden:
            LOG_INFO("do_probe_relay_stream:probe Relay stream fail[403]!");
            return -403;
        case RelayStatus::kNotFound:
            LOG_INFO("do_probe_relay_stream:probe Relay not supported[404]!");
            return -404;
        case RelayStatus::kProxyAuth:
            LOG_INFO("do_probe_relay_stream:probe Relay not supported[407]!");
            return -407;
        case RelayStatus::kOk10:
            // The last one-byte Recv result, positive here, which the caller takes as success.
            return ret;
        // "HTTP/1.1 200" lands here too and counts as a failed probe.
        default:
            break;
    }
    LOG_INFO("do_probe_relay_stream:probe Relay stream fail(unknown)!");
    return -1;
}

// Returns a positive number once the stream is joined. 0 can mean an abort, an unexpected status
// or a relay that never said Ready; -403, -404 and -407 pass on the relay's refusal, which
// ProbeRelayServer tells apart.
int ConnectToRelayServer(std::shared_ptr<RelayClient>& client, const char* host, uint16_t port,
                         const char* relayKey, const std::atomic<bool>& abortFlag) {
    if (!client)
        return -1;
    const std::string key = relayKey ? relayKey : "";
    if (!IsRelayKeySafe(key)) {
        LOG_ERROR("Relay key holds characters a request line cannot carry: {}", MaskSecret(key));
        return -1;
    }
    if (!ConnectClient(*client, host, port))
        return -1;

    const std::string request = "GET /api/qxc_connect.json?qxc_key=" + key + " HTTP/1.0\r\n\r\n";
    const int sent = client->Send(request.data(), static_cast<int>(request.size()));
    if (sent < 0)
        return sent;

    std::string header;
    // Without the flag an abort does not end the header read; it is first noticed in the token
    // loop.
    int ret = ReadHeader(*client, header, nullptr);
    if (ret <= 0)
        return ret;
    // The reply is the relay's (or a proxy's) own text and may carry cookies
    // or tokens: only the debug log sees it, and then masked. The console
    // gets every info line.
    LOG_DEBUG("Relay Response is: \n[[[[[[\n{}\n]]]]]]", RelayHeaderForLog(header, key));

    switch (ReadRelayStatus(header)) {
        case RelayStatus::kForbidden:
            LOG_INFO("Create Relay stream fail[403]!");
            return -403;
        case RelayStatus::kNotFound:
            LOG_INFO("Create Relay stream fail[404]!");
            return -404;
        case RelayStatus::kProxyAuth:
            LOG_INFO("Create Relay stream fail[407]!");
            return -407;
        case RelayStatus::kOk10:
        case RelayStatus::kOk11:
            break;
        default:
            LOG_INFO("Create Relay stream fail!");
            return 0;
    }

    const bool tunnelMarker = ReadRelayTunnelMarker(header);
    const long bodyLength = ReadRelayContentLength(header);
    // The body has to leave the stream before the tokens, or its bytes would be taken for the
    // relay's first token.
    if (bodyLength > 0) {
        ret = DropBody(*client, bodyLength);
        if (ret <= 0) {
            LOG_ERROR("Relay response error, ret is {}", ret);
            return ret;
        }
    }

    SslClient* ssl = dynamic_cast<SslClient*>(client.get());
    // Only SslClient can build the tunnel, so over a websocket the marker is ignored and the plain
    // QXC:Ready is sent.
    const bool tunnel = tunnelMarker && ssl != nullptr;
    // Zero-filled, so the nine letters copied in go out with a zero as the tenth byte.
    char token[kTokenSize] = {};
    if (tunnel) {
        std::memcpy(token, "CST:Ready", 9);
        LOG_DEBUG("Start to send CST:Ready");
    } else {
        std::memcpy(token, "QXC:Ready", 9);
        LOG_DEBUG("Start to send QXC:Ready");
    }
    ret = client->Send(token, kTokenSize);
    if (ret <= 0) {
        LOG_ERROR("Send QXC Ready error, ret is {}", ret);
        return ret;
    }
    LOG_INFO("Send QXC:Ready OK, start to receive QXS:Ready");

    RelayTokenReader tokens;
    // Each heartbeat is echoed before the next read. Ready leaves through the break below; ten
    // heartbeats without it end the loop through Done.
    while (!tokens.Done()) {
        if (abortFlag.load()) {
            LOG_ERROR("Abort..");
            return 0;
        }
        char reply[kTokenSize] = {};
        const int got = client->Recv(reply, kTokenSize);
        if (got <= 0) {
            LOG_ERROR("Received QXS Ready error, ret is {}", got);
            return got;
        }
        const size_t received = static_cast<size_t>(std::min(got, kTokenSize));
        if (tokens.Read(reply, received) == RelayTokenReader::Token::kReady) {
            LOG_INFO("Received QXS Ready Msg : {}(len is {}, ret is {})",
                     std::string(reply, strnlen(reply, kTokenSize)), kTokenSize, got);
            char ack[kTokenSize] = {};
            std::memcpy(ack, "QXC:Ackdy", 9);
            qCInfo(QLoggingCategory("default")) << "Start to send QXC:Ackdy";
            ret = client->Send(ack, kTokenSize);
            if (ret <= 0) {
                LOG_ERROR("Send QXC:Ackdy error, ret is {}", ret);
                return ret;
            }
            LOG_INFO("Send QXC:Ackdy OK, Enter Remote Session");
            break;
        }
        LOG_INFO("Received HeartBeat, send back to QXS");
        // Sends all ten bytes back; after a shorter read the rest are zeros.
        ret = client->Send(reply, kTokenSize);
        if (ret <= 0) {
            LOG_ERROR("Send HeartBeat to QXC error, ret is {}", ret);
            return ret;
        }
        LOG_INFO("Send back to QXS OK");
    }
    // Catches an abort raised during the last exchange, before the tunnel set-up starts.
    if (abortFlag.load()) {
        LOG_ERROR("Abort..");
        return 0;
    }
    // A relay that never said Ready has not joined the two streams: a failed
    // try, never a session on a half-made stream.
    if (!tokens.Acknowledged()) {
        LOG_ERROR("No QXS:Ready after {} heartbeats", tokens.Reads());
        return 0;
    }
    // With a tunnel its own result decides. Otherwise ret still holds the positive count from
    // sending the acknowledgement.
    if (tunnel)
        return ssl->CreateSSLTunnelWithStreamer();
    return ret;
}

int ProbeRelayServer(std::shared_ptr<RelayClient>& client, const char* host, uint16_t port,
                     const char* relayKey, const std::atomic<bool>& abortFlag,
                     const RelaySleepFunction& pause) {
    const std::string key = relayKey ? relayKey : "";
    LOG_INFO("ProbeQxs info, ip: {}, port: {} , relay_key: {}", host ? host : "", port,
             MaskSecret(key));
    if (!host || !*host) {
        LOG_ERROR("ProbeRelayServer: host is nullptr or empty");
        return 1403;
    }
    if (!IsRelayKeySafe(key)) {
        LOG_ERROR("ProbeRelayServer: relay key holds characters a request cannot carry");
        return -1;
    }

    // Waits after the first, second and third failed probe. The last wait runs too, so three
    // failures take 5500 ms here, plus 500 ms inside each probe that got connected.
    static const int kProbeWaits[3] = {1000, 1500, 3000};
    int probe = 0;
    bool probed = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (abortFlag.load())
            break;
        LOG_INFO("Try ProbeRelayStreamer: {} times", attempt);
        probe = ProbeRelayStreamer(client, host, port, relayKey, abortFlag, pause);
        // Runs after failed probes as well, so that neither the next probe nor the set-up starts
        // on a used connection.
        RenewClient(client);
        if (probe > 0) {
            probed = true;
            break;
        }
        RelaySleep(pause, kProbeWaits[attempt - 1]);
    }
    // The last probe's result picks the code, also when an abort ended the loop. Aborted before
    // any try, probe is still 0 and gives 1402.
    if (!probed) {
        if (probe == -403 || probe == -407)
            return 1410;
        if (probe == -404)
            return 1409;
        return 1402;
    }

    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (abortFlag.load()) {
            LOG_INFO("Setup Relay failed: abort C.");
            return 1;
        }
        LOG_INFO("Try ConnectToRelayServer: {} times", attempt);
        const int ret = ConnectToRelayServer(client, host, port, relayKey, abortFlag);
        // Tested before ret, so that a stream completed just as the abort came is not reported as
        // set up.
        if (abortFlag.load()) {
            LOG_ERROR("Setup Relay failed: abort B.");
            return -1;
        }
        if (ret > 0)
            return 0;
        // A 403 is worth another try at this stage, after a longer wait than other failures get;
        // three in a row end in the 1 below.
        if (ret == -403) {
            LOG_INFO("do_connect_relay_stream failed -- Sleep(1000)");
            RelaySleep(pause, 1000);
            continue;
        }
        // The relay will not serve this stream; the session manager repeats
        // on 1410.
        if (ret == -404) {
            LOG_INFO("Setup Relay failed: got 404 error, retry now");
            return 1410;
        }
        if (ret == -407) {
            LOG_INFO("Setup Relay failed: got 407 error, retry now");
            return 1410;
        }
        LOG_DEBUG("do_connect_relay_stream failed -- Sleep(500)");
        RelaySleep(pause, 500);
    }
    LOG_INFO("Setup Relay failed: retry timeout");
    return 1;
}
