#pragma once
// Wakes a remote computer from this machine: the magic packet for every
// wake-on-LAN target its record lists.
#include <cstddef>
#include <string>

#include "dialogs/WakeOnLan.h"

class ComputerWaker {
public:
    // One send per target of the computer's record, in list order, through
    // one sender (one socket). The number of targets tried; 0 without a
    // record.
    static size_t Wake(const std::string& deviceId,
                       const WakeOnLan::SendStep& step = WakeOnLan::SendStep());
};
