#include "transport/PushWebSocket.h"

#include <mutex>

#include "common/Abandoned.h"
#include "transport/WebSocket.h"

namespace {

struct PushWebSocket {
    // The pointer mutex is held only to read or swap the pointer; the reset
    // mutex serialises resets and stays held while the old object is
    // destroyed.
    std::mutex resetMutex;
    std::mutex mutex;
    std::shared_ptr<WebSocket> socket;
};

// Made on first use, after the state store and the other process-wide
// objects, so it is released at exit before them: the websocket's thread
// may still reach them while it stops.
PushWebSocket& State() {
    static PushWebSocket state;
    return state;
}

}  // namespace

std::weak_ptr<WebSocket> GetWebSocket(std::shared_ptr<IPauseClock> pauses) {
    PushWebSocket& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.socket) {
        WebSocket::Options options;
        options.pauses = std::move(pauses);
        state.socket = std::make_shared<WebSocket>(std::move(options));
    }
    return state.socket;
}

void ResetWebSocket() {
    PushWebSocket& state = State();
    std::lock_guard<std::mutex> resetLock(state.resetMutex);
    std::shared_ptr<WebSocket> old;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        old.swap(state.socket);
    }
    old.reset();
}

std::shared_ptr<WebSocket> TakeWebSocket() {
    PushWebSocket& state = State();
    std::shared_ptr<WebSocket> old;
    std::lock_guard<std::mutex> lock(state.mutex);
    old.swap(state.socket);
    return old;
}

bool EndWebSocket(std::shared_ptr<WebSocket> socket, int limitMs) {
    if (!socket)
        return true;
    if (socket->stop(limitMs))
        return true;
    abandoned::Keep("the push websocket's thread", std::move(socket));
    return false;
}

bool IsWebSocketRunning() {
    PushWebSocket& state = State();
    std::shared_ptr<WebSocket> current;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        current = state.socket;
    }
    return current && current->isRunning();
}
