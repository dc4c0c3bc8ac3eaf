// The Secret Service keychain, built as its own shared object so that the
// main program never links libsecret and GLib: the credential store opens it
// with dlopen the first time a command touches a credential.
//
// One item per account name, found by the two attributes "service" and
// "account" alone. The synchronous calls run on the calling thread; GLib
// keeps its own D-Bus worker thread behind them.

#include <libsecret/secret.h>

#include <string.h>

#include "state/credentials.hpp"

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "orvanta.Credential";
        // Items are identified by their attributes only, whatever schema
        // name another tool may have stored with them.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

int status_of(GError* error) {
    g_error_free(error);
    return ORVANTA_KEYCHAIN_FAILED;
}

int keychain_read(const char* service, const char* account, orvanta_keychain_sink sink, void* context) {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service, "account",
                                                            account, nullptr);
    if (error != nullptr) {
        if (value != nullptr) secret_value_unref(value);
        return status_of(error);
    }
    if (value == nullptr) return ORVANTA_KEYCHAIN_NOT_FOUND;
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    sink(context, data, size);
    // The value is ours alone (a fresh reply); clear it before it is freed.
    if (data != nullptr && size > 0) explicit_bzero(const_cast<gchar*>(data), size);
    secret_value_unref(value);
    return ORVANTA_KEYCHAIN_OK;
}

int keychain_write(const char* service, const char* account, const char* data, size_t size) {
    SecretValue* value = secret_value_new(data, static_cast<gssize>(size), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "orvanta-cli credential",
                                                        value, nullptr, &error, "service", service, "account",
                                                        account, nullptr);
    secret_value_unref(value);
    if (error != nullptr) return status_of(error);
    return stored ? ORVANTA_KEYCHAIN_OK : ORVANTA_KEYCHAIN_FAILED;
}

int keychain_erase(const char* service, const char* account) {
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", service, "account", account, nullptr);
    if (error != nullptr) return status_of(error);
    return removed ? ORVANTA_KEYCHAIN_OK : ORVANTA_KEYCHAIN_NOT_FOUND;
}

int keychain_accounts(const char* service, orvanta_keychain_sink sink, void* context) {
    GError* error = nullptr;
    GHashTable* query = secret_attributes_build(schema(), "service", service, nullptr);
    if (query == nullptr) return ORVANTA_KEYCHAIN_FAILED;
    GList* items = secret_service_search_sync(nullptr, schema(), query, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(query);
    if (error != nullptr) {
        g_list_free_full(items, g_object_unref);
        return status_of(error);
    }
    for (GList* i = items; i != nullptr; i = i->next) {
        GHashTable* attributes = secret_item_get_attributes(static_cast<SecretItem*>(i->data));
        if (attributes == nullptr) continue;
        const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
        if (account != nullptr) sink(context, account, strlen(account));
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return ORVANTA_KEYCHAIN_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const orvanta_keychain_v1* orvanta_keychain_open(int abi_version) {
    static const orvanta_keychain_v1 api = {keychain_read, keychain_write, keychain_erase, keychain_accounts};
    return abi_version == credentials::kKeychainAbiVersion ? &api : nullptr;
}
