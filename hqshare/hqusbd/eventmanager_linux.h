#pragma once
// The device event monitor: walks the kernel's USB device folder at start
// and on request, and follows plug and unplug through kernel events.
#include <cstddef>
#include <cstdint>

void Eventmanager_start();
void Eventmanager_stop();
void Eventmanager_reenumerate();
// All decimal digits of the path's last component, as one number (at most
// 15 digits), cut to 32 bits: "1-1.4" gives 114.
uint32_t Eventmanager_calcAddress(const char* devPath);
void Eventmanager_deviceIgnored(uint32_t address);

// A new NUL-terminated copy (caller frees) of the first 1,023 bytes of a
// file in the device's sysfs folder, or null.
char* Eventmanager_loadDevPathFile(const char* devPath, const char* filename, bool showError);

// Pure helpers (no I/O).
struct UEVENT_INFO {
    bool add;
    char devPath[256];
};
// A kernel event datagram of length bytes: true for "add@" or "remove@"
// of a device path (interfaces and other actions give false).
bool Eventmanager_parseKernelEvent(const char* data, size_t length, UEVENT_INFO* out);
// Whether a sysfs name or path names a device (root hubs included).
bool Eventmanager_isDevice(const char* path);
// "1.5" low 0, "12" full 1, "480" high 2, anything else super 3.
uint8_t Eventmanager_speedFromText(const char* text);
// The parent hub port: the number behind the last "." of the last
// component, else behind its last "-".
uint8_t Eventmanager_portFromPath(const char* devPath);
