#pragma once
// Usage-statistics record: the peer-to-peer path's progress.
#include "cloud/KibanaRecord.h"

class KibanaQuic : public KibanaRecord {
public:
    KibanaQuic() : KibanaRecord("KibanaQuic") {}
};
