#pragma once
// Usage-statistics record: one session's figures.
#include "cloud/KibanaRecord.h"

class KibanaSession : public KibanaRecord {
public:
    KibanaSession() : KibanaRecord("KibanaSession") {}
};
