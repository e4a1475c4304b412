/*
 * Stores, looks up and clears secrets in the desktop's default keyring through libsecret's
 * blocking calls. Reading, writing and removing share one path: open_service connects and checks
 * the default collection, attributes_for builds the pair of attributes that identifies the item,
 * and a single libsecret call then does the work. When a call sets a GError, from_gerror takes it
 * over, frees it and turns it into an AppError. GLib references sit in smart pointers, so early
 * returns release them too.
 */
#include "platform/linux/libsecret_vault.h"

#include <memory>
#include <string>

#include <libsecret/secret.h>

namespace tavrin::platform {

namespace {

// Built once, on the first call, and kept for the life of the process, so the returned pointer
// stays valid across libsecret calls.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "com.tavrin.mail.Credential";
    // Items are matched by their attributes alone; with this flag the schema name takes no part in
    // a lookup.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name marks the end of the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// These deleters need no null check, because unique_ptr doesn't call its deleter for a null
// pointer.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Every GIO or D-Bus error counts as "store out of reach"; of libsecret's own errors only the
// locked and no-such-object codes do.
bool means_unavailable(const GError& error) {
  if (error.domain == G_IO_ERROR || error.domain == G_DBUS_ERROR) return true;
  return error.domain == SECRET_ERROR &&
         (error.code == SECRET_ERROR_IS_LOCKED || error.code == SECRET_ERROR_NO_SUCH_OBJECT);
}

// Takes ownership of `raw`, so the caller must not use or free it afterwards. Null is accepted and
// gives "unknown error" as VaultFailure::Other.
core::AppError from_gerror(GError* raw) {
  ErrorPtr error(raw);
  std::string text = error && error->message ? error->message : "unknown error";
  if (error && means_unavailable(*error)) {
    return credential_store_error(VaultFailure::Unavailable, "Couldn't access platform secure storage: " + text);
  }
  return credential_store_error(VaultFailure::Other, "Platform secure storage failure: " + text);
}

core::AppError unavailable(std::string_view why) {
  return credential_store_error(VaultFailure::Unavailable,
                                "Couldn't access platform secure storage: " + std::string(why));
}

AttributesPtr attributes_for(std::string_view name) {
  // The C call needs NUL-terminated strings, which a string_view doesn't promise; the final
  // nullptr in the call ends its variable argument list.
  std::string owned(name);
  return AttributesPtr(secret_attributes_build(schema(), "service", std::string(kSecretServiceName).c_str(), "name",
                                               owned.c_str(), nullptr));
}

// The connected service, once the default collection is known to exist and be unlocked.
core::Result<ServicePtr> open_service() {
  GError* error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!service) return from_gerror(error);
  CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &error));
  // A null collection has two meanings, so the error is tested first: with an error the lookup
  // failed, without one no collection holds the default alias.
  if (error != nullptr) return from_gerror(error);
  if (!collection) return unavailable("there is no default keyring");
  if (secret_collection_get_locked(collection.get())) return unavailable("the default keyring is locked");
  return service;
}

}  // namespace

core::Result<std::optional<std::string>> LibsecretVault::read(std::string_view name) {
  ServicePtr service = TV_TRY(open_service());
  AttributesPtr attributes = attributes_for(name);
  GError* error = nullptr;
  ValuePtr value(secret_service_lookup_sync(service.get(), schema(), attributes.get(), nullptr, &error));
  // As with the collection, a null value alone doesn't tell failure from "no such entry"; only the
  // error does.
  if (error != nullptr) return from_gerror(error);
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built from the explicit length, so a NUL inside the secret doesn't cut it short.
  return std::optional<std::string>(std::string(bytes, length));
}

core::Result<void> LibsecretVault::write(std::string_view name, std::string_view text) {
  ServicePtr service = TV_TRY(open_service());
  AttributesPtr attributes = attributes_for(name);
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  // The label is what keyring tools display. Lookups go by the attributes and don't depend on it.
  std::string label = std::string(name) + "." + std::string(kSecretServiceName);
  GError* error = nullptr;
  // An item that already has the same attributes is replaced, which keeps one item for each name.
  if (!secret_service_store_sync(service.get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, &error)) {
    return from_gerror(error);
  }
  return core::ok();
}

core::Result<void> LibsecretVault::remove(std::string_view name) {
  ServicePtr service = TV_TRY(open_service());
  AttributesPtr attributes = attributes_for(name);
  GError* error = nullptr;
  // FALSE without an error means nothing matched: the entry is already gone.
  if (!secret_service_clear_sync(service.get(), schema(), attributes.get(), nullptr, &error) && error != nullptr) {
    return from_gerror(error);
  }
  return core::ok();
}

SecretVault& system_secret_vault() {
  static LibsecretVault vault;
  return vault;
}

}  // namespace tavrin::platform
