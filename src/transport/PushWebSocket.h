#pragma once
// The one push-channel websocket of the process, made on first use and handed
// out as a weak pointer like the other process-wide objects: lock it for a
// single use and never keep it longer.
#include <memory>

class WebSocket;

// The push channel's thread object; made here, started by its user.
std::weak_ptr<WebSocket> GetWebSocket();
// Drops the object; when that was the last reference its destructor stops
// and joins the thread before this returns. Does nothing without an object.
void ResetWebSocket();
bool IsWebSocketRunning();
