#pragma once
// What a session needs to reach one computer: the computer's record as the
// service-token reply gave it, the service token's credential and one
// number. Filled by the cloud service client, copied by value.
#include <cstdint>
#include <string>

#include "common/ServerRecords.h"

struct ConnectionInfo {
    ST_SERVERBASE server{kServerKindShared};
    std::string credential;  // the service token's "credential"
    int32_t number = -1;     // written by the cloud service client
};
