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
// Not for the GUI thread: it takes the object with TakeWebSocket and hands
// it to a worker that ends it with EndWebSocket.
void ResetWebSocket();
// Takes the object out of use at once (the next GetWebSocket makes a new
// one) and returns it, or null; any thread.
std::shared_ptr<WebSocket> TakeWebSocket();
// Stops a taken object's thread, waiting at most limitMs. False when the
// thread still runs then: the object is kept until the process ends, since
// that thread still uses it. Not from the push thread itself.
bool EndWebSocket(std::shared_ptr<WebSocket> socket, int limitMs);
bool IsWebSocketRunning();
