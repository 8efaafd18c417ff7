#pragma once
// Usage-statistics record: one USB device redirection.
#include "cloud/KibanaRecord.h"

class KibanaDeviceRedirection : public KibanaRecord {
public:
    KibanaDeviceRedirection() : KibanaRecord("KibanaDeviceRedirection") {}
};
