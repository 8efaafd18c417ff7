#include "common/OpenSslProvider.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstring>

#include "common/AppDir.h"

namespace {

bool IsTrue(const char* value) {
    for (const char* yes : {"1", "yes", "true", "on", "YES", "TRUE", "ON"}) {
        if (std::strcmp(value, yes) == 0)
            return true;
    }
    return false;
}

// OpenSSL 3.0 reports a configuration load as successful even when a provider
// it activates cannot be loaded (a missing module). Every provider the file
// activates must be available in the context afterwards.
bool ActivatedProvidersAvailable(OSSL_LIB_CTX* context, const char* configPath) {
    CONF* conf = NCONF_new_ex(context, nullptr);
    if (conf == nullptr)
        return false;
    bool ok = false;
    long errorLine = 0;
    if (NCONF_load(conf, configPath, &errorLine) == 1) {
        const char* init = NCONF_get_string(conf, nullptr, "openssl_conf");
        const char* providers = init ? NCONF_get_string(conf, init, "providers") : nullptr;
        STACK_OF(CONF_VALUE)* list = providers ? NCONF_get_section(conf, providers) : nullptr;
        if (list != nullptr) {
            ok = true;
            for (int i = 0; i < sk_CONF_VALUE_num(list); ++i) {
                const CONF_VALUE* entry = sk_CONF_VALUE_value(list, i);
                const char* activate = NCONF_get_string(conf, entry->value, "activate");
                if (activate == nullptr || !IsTrue(activate))
                    continue;
                const char* identity = NCONF_get_string(conf, entry->value, "identity");
                const char* name = identity ? identity : entry->name;
                if (OSSL_PROVIDER_available(context, name) != 1)
                    ok = false;
            }
        }
    }
    NCONF_free(conf);
    // Lookups of absent keys leave entries on the error queue.
    ERR_clear_error();
    return ok;
}

}  // namespace

int LoadOpenSslProviderConfig(OSSL_LIB_CTX** context, const QString& relativePath) {
    if (context == nullptr)
        return kProviderConfigLoadFailed;

    const QString configPath = QString::fromStdString(GetExeDir()) + "/lib/" + relativePath;
    const QString moduleDir = configPath.left(configPath.lastIndexOf('/'));
    const QByteArray configUtf8 = configPath.toUtf8();
    const QByteArray moduleDirUtf8 = moduleDir.toUtf8();

    OSSL_LIB_CTX* created = OSSL_LIB_CTX_new();
    if (created == nullptr) {
        ERR_clear_error();
        return kProviderConfigLoadFailed;
    }
    int result = 0;
    // The module must come from the folder beside the configuration, never
    // from the system's module folder.
    if (OSSL_PROVIDER_set_default_search_path(created, moduleDirUtf8.constData()) != 1) {
        result = kProviderSearchPathFailed;
    } else if (OSSL_LIB_CTX_load_config(created, configUtf8.constData()) != 1 ||
               !ActivatedProvidersAvailable(created, configUtf8.constData())) {
        result = kProviderConfigLoadFailed;
    }
    if (result != 0) {
        OSSL_LIB_CTX_free(created);
        // Leave no stale entries on this thread's error queue: TLS code that
        // runs later reads the queue to classify its own failures.
        ERR_clear_error();
        return result;
    }
    *context = created;
    return 0;
}
