/*
 * Keeps one process-wide list of named settings and hands out their values as text, booleans or
 * integers. Config_constructor has to run first; without a list, writes are ignored and reads fall
 * back to the caller's default. Names match without regard to case, and setting a name again
 * replaces its entry. Lookups copy the value, so the text getter's result belongs to the caller,
 * who frees it. On request, ${NAME} references are filled in from the environment.
 */
#include "configmanager.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "globals.h"
#include "list.h"

namespace {

PLIST g_config = nullptr;
pthread_mutex_t g_configLifeMutex = PTHREAD_MUTEX_INITIALIZER;

char matchProperty(void* element, void* property) {
    return strcasecmp(static_cast<PCONFIG_ENTRY>(element)->property,
                      static_cast<const char*>(property)) == 0;
}

void freeEntry(void* element, void*) {
    PCONFIG_ENTRY entry = static_cast<PCONFIG_ENTRY>(element);
    std::free(entry->property);
    std::free(entry->value);
    std::free(entry);
}

// found keeps a stored empty value apart from a missing property; only the latter gets the
// default.
struct LOOKUP {
    char* value;
    bool found;
};

void copyValue(void* element, void* arg) {
    LOOKUP* lookup = static_cast<LOOKUP*>(arg);
    // The copy stays valid after a later set or remove frees the entry.
    lookup->value = strdup(static_cast<PCONFIG_ENTRY>(element)->value);
    lookup->found = true;
}

LOOKUP lookupSetting(const char* property) {
    LOOKUP lookup = {nullptr, false};
    if (g_config && property) {
        list_operation(g_config, matchProperty, copyValue, const_cast<char*>(property), &lookup,
                       HINT_ONE_ONLY);
    }
    return lookup;
}

}  // namespace

// Neither argument is used, and a repeated call keeps the existing list with its settings.
void Config_constructor(const char*, bool) {
    pthread_mutex_lock(&g_configLifeMutex);
    if (!g_config)
        g_config = takeList();
    pthread_mutex_unlock(&g_configLifeMutex);
}

void Config_destructor() {
    pthread_mutex_lock(&g_configLifeMutex);
    if (g_config) {
        list_removeAll(g_config, freeEntry, nullptr);
        releaseList(g_config);
        g_config = nullptr;
    }
    pthread_mutex_unlock(&g_configLifeMutex);
}

void Config_removeAllSettings() {
    pthread_mutex_lock(&g_configLifeMutex);
    if (g_config)
        list_removeAll(g_config, freeEntry, nullptr);
    pthread_mutex_unlock(&g_configLifeMutex);
}

void Config_setSetting(const char* property, const char* value) {
    if (!g_config || !property)
        return;
    PCONFIG_ENTRY entry = static_cast<PCONFIG_ENTRY>(std::calloc(1, sizeof(CONFIG_ENTRY)));
    entry->property = strdup(property);
    // A null value is stored as empty text, so copyValue has a string to duplicate.
    entry->value = strdup(value ? value : "");
    list_remove_then_add(g_config, matchProperty, freeEntry, nullptr, const_cast<char*>(property),
                         nullptr, nullptr, entry);
}

void Config_removeSetting(const char* property) {
    if (!g_config || !property)
        return;
    list_remove(g_config, matchProperty, freeEntry, const_cast<char*>(property), nullptr);
}

char* Config_expandEnvironment(const char* property, const char* value) {
    if (!value)
        return nullptr;
    char* text = strdup(value);
    size_t from = 0;
    // A value whose variable holds its own reference would otherwise be
    // expanded for ever; a fixed number of passes ends it.
    for (int pass = 0; pass < kConfigMaxExpansionPasses;) {
        char* open = std::strstr(text + from, "${");
        if (!open)
            break;
        char* close = std::strchr(open + 2, '}');
        if (!close)
            break;
        size_t nameLen = static_cast<size_t>(close - (open + 2));
        // The name buffer holds 63 characters and the terminator. Skipping a longer name uses up
        // no pass, but from moves forward, so the loop still ends.
        if (nameLen >= 64) {
            // Names this long stay as they are; look further on.
            from = static_cast<size_t>(open - text) + 2;
            continue;
        }
        char name[64];
        std::memcpy(name, open + 2, nameLen);
        name[nameLen] = '\0';
        const char* env = std::getenv(name);
        if (!env) {
            Globals_syslog(LOG_LEVEL_WARNING,
                           "Did not find environment variable '%s' for property '%s'", name,
                           property ? property : "");
            env = "";
        }
        // The longest name gives 63 + 3 characters and a terminator, 67 bytes.
        char pattern[72];
        std::snprintf(pattern, sizeof(pattern), "${%s}", name);
        char* next = Globals_strReplace(text, pattern, env);
        std::free(text);
        text = next;
        // The inserted text can hold references of its own and shifts the offsets, so the search
        // restarts at the beginning.
        from = 0;
        ++pass;
    }
    return text;
}

char* Config_getSetting(const char* property, const char* dflt, bool replaceEnv) {
    LOOKUP lookup = lookupSetting(property);
    char* value = lookup.found ? lookup.value : (dflt ? strdup(dflt) : nullptr);
    // Defaults are expanded too, not just stored values.
    if (value && replaceEnv) {
        char* expanded = Config_expandEnvironment(property, value);
        std::free(value);
        value = expanded;
    }
    return value;
}

bool Config_getBoolSetting(const char* property, const char* dflt) {
    char* value = Config_getSetting(property, dflt, true);
    // Just the exact text "1" is true; "true" and "01" are false.
    bool result = value && std::strcmp(value, "1") == 0;
    std::free(value);
    return result;
}

// dflt covers only an unset property. Text with no leading number is logged and gives 0, while
// "42ms" gives 42.
int Config_getIntSetting(const char* property, int dflt) {
    char* value = Config_getSetting(property, nullptr, true);
    if (!value)
        return dflt;
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (errno == EINVAL || end == value) {
        Globals_syslog(LOG_LEVEL_ERR, "Error, property \"%s\" is not a number \"%s\"", property,
                       value);
    }
    std::free(value);
    return static_cast<int>(n);
}
