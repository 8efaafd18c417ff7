#pragma once
// Handed to a session's connection manager as its statistics listener. It
// declares nothing but its destructor; the manager keeps it and never calls
// it.
class IKibanaStatsListener {
public:
    virtual ~IKibanaStatsListener() = default;
};
