#pragma once
// Which client to disconnect when the service refuses a connection because
// other clients hold the computer's sessions: the one whose session started
// first. A pure function of the reply's "data" object, so it can be tested
// and fuzzed without a window or a service.
#include <QJsonObject>
#include <cstdint>
#include <string>

struct DisconnectChoice {
    bool chosen = false;      // a session with a readable start time was found
    std::string uuid;         // that client's "qxc_dev_uuid" (may be empty)
    std::string start_text;   // its "start_time" as the service sent it
    int64_t start_seconds = 0;  // the start as seconds since the epoch
};

// Reads "%Y-%m-%d %H:%M:%S" as local time into seconds since the epoch.
// False for anything else (trailing characters included).
bool ReadSessionStartTime(const std::string& text, int64_t& seconds);
// The same text as a count of seconds on the wall clock (no time zone):
// ordered as the local times are, and cheap, since it never asks the C
// library about the zone.
bool ReadSessionStartWallClock(const std::string& text, int64_t& seconds);

// Walks "clients_with_sessions" in order; the earliest start wins and equal
// times keep the earlier choice. Starts that are not strings or do not read
// as a time are passed over.
DisconnectChoice ChooseDisconnectClient(const QJsonObject& data);
