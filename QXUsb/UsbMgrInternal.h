#pragma once
// Shared by the service core's source files only.
#include <cstdint>
#include <vector>

#include "UsbMgr.h"

namespace usbmgr_internal {

// Marks the calling thread as being inside a library call that the manager
// made with its device lock held; device messages the library reports on this
// thread meanwhile are queued here.
struct LockedCallScope {
    explicit LockedCallScope(const CUsbMgr* owner);
    ~LockedCallScope();
    const CUsbMgr* previous_owner;
};

// True when the calling thread is inside such a call of owner.
bool InLockedCall(const CUsbMgr* owner);
void Defer(const MSG_HEADER* msg);
// Takes the queued messages of the calling thread, oldest first.
std::vector<std::vector<uint8_t>> TakeDeferred();

}  // namespace usbmgr_internal

template <typename Call>
void CUsbMgr::CallLibraryLocked(Call&& call) {
    {
        usbmgr_internal::LockedCallScope scope(this);
        call();
    }
    DrainDeferred();
}
