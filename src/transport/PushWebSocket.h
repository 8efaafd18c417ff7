#pragma once
// The one push-channel websocket of the process, made on first use and handed
// out as a weak pointer like the other process-wide objects: lock it for a
// single use and never keep it longer.
#include <memory>

class IPauseClock;
class WebSocket;

// The push channel's thread object; made here, started by its user. An
// object this call makes pauses between its connect attempts on `pauses`
// (null: the steady clock).
std::weak_ptr<WebSocket> GetWebSocket(std::shared_ptr<IPauseClock> pauses = nullptr);
// Drops the object; when that was the last reference its destructor stops
// and joins the thread before this returns. Does nothing without an object.
void ResetWebSocket();
bool IsWebSocketRunning();
