#pragma once
// Event hooks, device filters and client authorization. The configured
// commands are the administrator's text and run through /bin/sh; the values
// of their markers reach them only as environment variables. The built-in
// hooks act natively.
#include <cstddef>
#include <cstdint>

enum HOOK_RESULT { HOOK_NONE = 0, HOOK_DONE = 1, HOOK_FAILED = 2, HOOK_CONTINUE = 3 };

HOOK_RESULT Devicemanager_processEventHook(const char* event, uint16_t idVendor, uint16_t idProduct,
                                           const char* product, const char* devPath,
                                           uint32_t address, char* descriptors,
                                           const char** additionalReplacements,
                                           uint8_t additionalReplacementsLength, int* exitStatus);
char Devicemanager_isDeviceIgnored(const char* type, const char* product, const char* devpath,
                                   const char* serial);
const char* Devicemanager_getDefaultDeviceIgnore();
void Devicemanager_addDeviceIgnore(uint16_t connectionId, uint16_t idVendor, uint16_t idProduct,
                                   const char* serial);
void Devicemanager_removeDeviceIgnore(uint16_t connectionId, const char* entry);
void Devicemanager_setDevicePassword(uint16_t connectionId, uint32_t address, int passwordLen,
                                     const char* password);
// Whether the "OnDeviceKick" rule lets connection kicker take the device
// that connection holder has bound.
bool Devicemanager_approveKick(uint16_t kickerConnectionId, uint16_t holderConnectionId,
                               uint32_t deviceAddress);
char* stristr(const char* str1, const char* str2);

enum AUTH_RESULT {
    AUTH_ERROR = 0,
    AUTH_OK = 1,
    AUTH_UNAUTHORIZED = 2,
    AUTH_INVALID_PASSWORD = 3,
    AUTH_INVALID_USERNAME_AND_PASSWORD = 4
};
HOOK_RESULT executeHookImpl(const char* hook, const char* key, const char* devPath,
                            uint32_t deviceAddress, uint16_t idVendor, uint16_t idProduct,
                            char* descriptors, const char** additionalReplacements,
                            uint8_t additionalReplacementsLength, int* exitStatus);
// Runs the "ClientAuthorization" command for a bind; clientId holds the
// connection's client id and receives the binding's.
AUTH_RESULT Hooks_authorizeClient(const char* command, uint16_t connectionId,
                                  uint32_t deviceAddress, uint16_t idVendor, uint16_t idProduct,
                                  const char* serial, const char* devPath, int numBindings,
                                  char* clientId, size_t clientIdSize);
// Runs the "ClientDeauthorization" command when a binding ends. Its exit
// code does not change the unbinding; failures to run it are logged.
// clientId is the binding's, clientIp that of the connection that held it.
void Hooks_deauthorizeClient(const char* command, uint32_t deviceAddress, uint16_t idVendor,
                             uint16_t idProduct, const char* serial, const char* devPath,
                             const char* clientId, const char* clientIp, const char* nickname);

// The one runner of configured commands: `/bin/sh -c` with the command as
// the administrator wrote it (redirections, pipes, quotes, ";" and "#"
// comments work as in a shell), except that every marker of replacements
// (pairs of marker and value) becomes a quoted reference to the environment
// variable QXUSB_<marker name> that holds its value: "$CLIENT_ID$" reads as
// "${QXUSB_CLIENT_ID}" and the value is never part of the shell's text, so
// no value can add a word or a command. Markers inside single or double
// quotes keep the value inside that word. A marker whose "$" is escaped by a
// backslash, and markers in a here-document, are not references. A command
// of blanks only runs nothing and counts as exit 0. password, when given,
// reaches the command in its environment as QXUSB_PASSWORD, never on its
// command line. The shell's exit status is the command's (127 for a program
// it cannot find); each run is logged with how it ended.
struct COMMAND_RESULT {
    bool started;
    int error;     // errno when not started, or when its end could not be read
    int exitCode;  // -1 after a signal or an abnormal end
    int signal;
    int rawStatus;
    bool abnormal;  // started, but its end could not be read
};
COMMAND_RESULT Hooks_runCommand(const char* command, const char** replacements,
                                int replacementsLength, const char* password);
// Whether the command asks the library to go on with its own action.
bool Hooks_hasContinue(const char* command);
