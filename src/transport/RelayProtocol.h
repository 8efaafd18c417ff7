#pragma once
// The client's side of the relay exchange, on either relay client kind:
// a probe ("will you serve this key?"), a stream set-up with the Ready /
// heartbeat / Ackdy tokens (and the hand-over to the streamer tunnel), and
// the schedule of up to three probes and three set-ups around them.
//
// All three block the calling thread. abortFlag is raised by another thread;
// it takes effect at the next check (after the current wait, Connect, Send or
// Recv returns).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class RelayClient;
class SslClient;

// The pauses of the schedule (milliseconds); an empty function sleeps.
using RelaySleepFunction = std::function<void(int ms)>;

// > 0 on "HTTP/1.0 200"; -403, -404, -407 for those; -1 or the failing
// Send/Recv result otherwise.
int ProbeRelayStreamer(std::shared_ptr<RelayClient>& client, const char* host, uint16_t port,
                       const char* relayKey, const std::atomic<bool>& abortFlag,
                       const RelaySleepFunction& pause = {});
// > 0 when the stream is set up; -1, -403, -404, -407, 0 or the failing
// Send/Recv result otherwise.
int ConnectToRelayServer(std::shared_ptr<RelayClient>& client, const char* host, uint16_t port,
                         const char* relayKey, const std::atomic<bool>& abortFlag);
// 0 when the stream is set up. 1403 no host; 1402, 1409, 1410 the probes
// failed; 1410 the set-up was refused with 404/407; 1 set-up tries used up or
// aborted before a try; -1 aborted during a try or a relay key that cannot go
// into a request line. May replace `client` by a fresh one of the same kind.
int ProbeRelayServer(std::shared_ptr<RelayClient>& client, const char* host, uint16_t port,
                     const char* relayKey, const std::atomic<bool>& abortFlag,
                     const RelaySleepFunction& pause = {});

// True when every character of the key may stand in a request line as it is.
bool IsRelayKeySafe(const std::string& key);

// The device id whose streamer certificate a TLS relay client pins; kept on
// the object too, so that a renewed client inherits it.
void SetRelayClientDeviceId(SslClient& client, const std::string& deviceId);
