#pragma once
// Usage-statistics record: the periodic in-session heartbeat.
#include "cloud/KibanaRecord.h"

class KibanaSessionHeartbeat : public KibanaRecord {
public:
    KibanaSessionHeartbeat() : KibanaRecord("KibanaSessionHeartbeat") {}
};
