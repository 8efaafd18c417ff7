#pragma once
// Usage-statistics record: connect phases and results.
#include "cloud/KibanaRecord.h"

class KibanaConnect : public KibanaRecord {
public:
    KibanaConnect() : KibanaRecord("KibanaConnect") {}
};
