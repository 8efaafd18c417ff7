// A message from the host as the USB sharing library's interface takes it
// (QxuscHandleDeviceMsg): the type's payload check, then the type's handler
// with every read it makes of the payload, and the reply it sends back. The
// library runs on a platform table without any device, so requests for a
// device complete with the library's "no such device" answer.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QXUsbStubCtrl.h"
#include "configmanager.h"
#include "globals.h"
#include "msghandler.h"
#include "usb_platform.h"

extern "C" void QxuscTestSetPlatform(const USB_PLATFORM* table);

namespace {

int Fail() {
    errno = ENOENT;
    return -1;
}
int NodeOpen(const char*, int) {
    return Fail();
}
int NodeClose(int) {
    return 0;
}
int NodeDup(int) {
    return Fail();
}
int NodeIoctl(int, unsigned long, void*) {
    return Fail();
}
int NodePoll(struct pollfd*, nfds_t, int) {
    return 0;
}
int NodeMknod(const char*, mode_t, dev_t) {
    return Fail();
}
int UeventOpen() {
    return Fail();
}
ssize_t UeventRecv(int, void*, size_t, int) {
    return Fail();
}
int UeventClose(int) {
    return 0;
}
int NodeFstat(int, struct stat*) {
    return Fail();
}

void DropLog(const char*, void*) {}

// Every reply is read whole, so a reply whose header declares more than was
// allocated for it is caught.
void ReadReply(MSG_HEADER* msg, void*) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof(MSG_HEADER) + msg->size; ++i)
        sum ^= bytes[i];
    volatile uint8_t sink = sum;
    (void)sink;
}

USB_PLATFORM g_table;
std::string g_root;
std::string g_nodes;

void RemoveRoot() {
    rmdir(g_nodes.c_str());
    rmdir(g_root.c_str());
}

// An empty folder stands for sysfs, /dev and /proc.
bool MakeTable() {
    char dir[] = "/tmp/usb-handler-fuzz.XXXXXX";
    if (!mkdtemp(dir))
        return false;
    g_root = dir;
    g_nodes = g_root + "/nodes";
    g_table =
        USB_PLATFORM{g_root.c_str(), g_root.c_str(), g_root.c_str(), g_nodes.c_str(), NodeOpen,
                     NodeClose,      NodeDup,        NodeIoctl,      NodePoll,        NodeMknod,
                     UeventOpen,     UeventRecv,     UeventClose,    NodeFstat};
    QxuscTestSetPlatform(&g_table);
    atexit(RemoveRoot);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready =
        MakeTable() && QxuscInit(4, DropLog, ReadReply, nullptr) == QXUsbStubCtrl::RESULT_OK;
    if (!ready)
        __builtin_trap();
    // The host hands over a whole message: its header's size is the payload
    // that follows, in an allocation of exactly that size.
    if (!Msghandler_checkHeader(data, size))
        return 0;
    MSG_HEADER header;
    std::memcpy(&header, data, sizeof(header));
    const size_t total = sizeof(MSG_HEADER) + header.size;
    auto* msg = static_cast<MSG_HEADER*>(std::malloc(total));
    std::memcpy(msg, data, total);
    QxuscHandleDeviceMsg(msg);
    // What one message stores must not shape the next run. Settings start
    // afresh after every message; nicknames live in the message layer, which
    // restarts only after the one type that stores them (a restart costs a
    // thread). Completions and workers end before the next message.
    Globals_joinWorkers();
    if (header.type == MSG_SET_DEVICE_NICKNAME) {
        Msghandler_Destructor();
        Globals_joinWorkers();
        if (!Msghandler_Constructor())
            __builtin_trap();
    }
    Config_destructor();
    Config_constructor(nullptr, false);
    std::free(msg);
    return 0;
}
