#pragma once
// The in-memory configuration store: property names compared ignoring case,
// at most one entry per name, lost at release.

typedef struct _CONFIG_ENTRY {
    char* property;
    char* value;
} CONFIG_ENTRY, *PCONFIG_ENTRY;

// Most passes of environment expansion over one value.
constexpr int kConfigMaxExpansionPasses = 16;

void Config_constructor(const char* configFilePath, bool logSuccess);
void Config_destructor();
void Config_setSetting(const char* property, const char* value);
void Config_removeSetting(const char* property);
// Forgets every setting; unlike the destructor the store stays, so threads
// still reading settings meanwhile are safe.
void Config_removeAllSettings();
// A new copy (caller frees) of the value, else of dflt, else null.
char* Config_getSetting(const char* property, const char* dflt, bool replaceEnv);
bool Config_getBoolSetting(const char* property, const char* dflt);
int Config_getIntSetting(const char* property, int dflt);
// Expands "${NAME}" references; a new text the caller frees.
char* Config_expandEnvironment(const char* property, const char* value);
