#pragma once
// The records that cross the USB sharing library's exported interface and
// that its core builds on too: the header of every USB-sharing message, the
// two callbacks the library reports through, and its process state record.
// The service and the library are built separately, so each record has a
// fixed, packed little-endian layout.
#include <cstdint>

#pragma pack(push, 1)
// Header of every USB-sharing message; the payload follows directly.
struct MSG_HEADER {
    uint8_t type;
    uint32_t timeout;
    int32_t request;
    int32_t response;
    int32_t chain;
    uint64_t handler;
    uint32_t address;
    uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(MSG_HEADER) == 33, "MSG_HEADER is 33 bytes on the wire");

typedef void (*OnQxuscLog)(const char* text, void* param);
typedef void (*OnQxuscDeviceMsg)(MSG_HEADER* msg, void* param);

// Process state record of the library; all zero and never set here.
struct MAIN_STATE {
    bool preferIPV6;
    bool consoleMode;
    char logFilePath[512];
    char passedInSerial[255];
    char passedInKernelVersion[128];
    void* logFile;
    char* devnodePath;
    int64_t installTime;
    bool isSystemService;
    bool quiet;
    bool noServiceDiscovery;
    char* configFilePath;
};
