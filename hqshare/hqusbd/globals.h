#pragma once
// Library-wide state and small helpers of the USB-sharing core.
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "Common/UsbShareRecords.h"

enum PLATFORM_TYPE { PLATFORM_UNKNOWN = 0, LINUX_DESKTOP = 1, ANDROID = 2, OSX = 3, WINDOWS = 4 };

struct PLATFORM {
    PLATFORM_TYPE type;
    bool supportsAutoProbe;
    bool isNAS;
    const char* defaultServerName;
    const char* defaultAutoAttachToKernel;
    bool useAvahiServiceFile;
    bool supportsBulkStreams;
};

// System-log level numbers used by every log line of the library.
enum { LOG_LEVEL_ERR = 3, LOG_LEVEL_WARNING = 4, LOG_LEVEL_INFO = 6, LOG_LEVEL_DEBUG = 7 };

extern bool g_bInit;
extern int g_nMaxBindingNum;
extern OnQxuscLog g_cbLog;
extern OnQxuscDeviceMsg g_cbDeviceMsg;
extern void* g_pCbParam;
extern PLATFORM platform;
extern MAIN_STATE g_mainState;

// Callbacks are written by init and release only, read from any thread.
void Globals_setCallbacks(OnQxuscLog cbLog, OnQxuscDeviceMsg cbDeviceMsg, void* param);
void Globals_getDeviceMsgCallback(OnQxuscDeviceMsg* cb, void** param);

void Globals_syslog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
uint16_t Globals_getId();
char* Globals_strReplace(const char* string, const char* substr, const char* replacement);
// Copies text into a fixed field, cut to size - 1 characters and ended; a
// null text leaves the field as it is.
void Globals_copyText(char* field, size_t size, const char* text);
void Globals_replace(char* s, char find, char replace);
void Globals_charReplace(char* string, char from, char to);
char* Globals_stripNewLine(char* str);
bool Globals_endsWith(const char* str, const char* suffix);
void Globals_strToUpper(char* s);
bool Globals_fileExists(const char* path);
const char* Globals_trimPath(const char* in);
ssize_t Globals_getSelfExePath(char* buffer, size_t bufferLen);
void Globals_milliSleep(unsigned milliseconds);
bool Globals_hasSudoAccess();

// Threads. Every library thread starts with asynchronous signals blocked.
int Globals_createThread(pthread_t* thread, void* (*routine)(void*), void* arg);
// Short-lived workers (absent-device completions, port and hub requests):
// each is registered, and Globals_joinWorkers waits for and joins all of
// them, so no library code runs once release has returned.
void Globals_spawnWorker(void* (*routine)(void*), void* arg);
void Globals_joinWorkers();
