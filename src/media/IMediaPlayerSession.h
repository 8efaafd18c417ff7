#pragma once
// What the media player reads of its session when a window fetches video:
// whether each remote monitor has its own window, and which display the one
// window shows. The session implements it; the player holds it weakly.
#include <climits>
#include <cstdint>

// The selected display before the first choice: differs from every id.
constexpr int32_t kUnsetDisplayId = INT32_MIN;

class IMediaPlayerSession {
public:
    virtual ~IMediaPlayerSession() = default;
    virtual bool IsMultiWindowMode() const = 0;
    // The display the single window shows; kUnsetDisplayId before the
    // first choice.
    virtual int GetSelectedDisplayID() const = 0;
};
