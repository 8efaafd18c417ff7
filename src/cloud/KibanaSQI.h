#pragma once
// Usage-statistics record: the session-quality report.
#include "cloud/KibanaRecord.h"

class KibanaSQI : public KibanaRecord {
public:
    KibanaSQI() : KibanaRecord("KibanaSQI") {}
};
