#pragma once
// The owner of a file-only session (the off-session file-transfer window,
// the scripted transfer test). The session asks it for the text of its
// feature request and, when the remote computer refuses the OS credentials
// in it, for new ones. The owner outlives every call: it clears itself from
// the session before it goes.
#include <cstdint>
#include <string>

struct ConnectionInfo;

class OfflineSessionEventListener {
public:
    virtual ~OfflineSessionEventListener() = default;
    // New OS credentials for `computer`, kept by the owner for its next
    // feature request. 0: stored, send the request again; 314: the user
    // declined; any other value ends the attempt with it. `retry` is 0 on
    // the first call of one authentication and 1 on later ones.
    virtual int OnRequestOSCredential(const ConnectionInfo& computer, uint8_t retry) = 0;
    // The JSON text of the feature request, asked anew for every attempt.
    virtual std::string GetFeatureAuthInfo() = 0;
    // Never called by the file-only session.
    virtual bool AlwaysTrueHook() { return true; }
    virtual void NoOpHook() {}
};
