#include "credential_store/credential_store.h"

#include <glib.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace mirevo_web::credential_store {
namespace {

constexpr const char* kServiceName = "mirevo-web-desktop";
constexpr const char* kUserName = "desktop-credential";
constexpr const char* kItemLabel = "mirevo-web desktop credential";

// Matching ignores the schema name so that an entry stored by an earlier build (or by another
// client using the same two names) is still the one entry we read, replace and delete.
const SecretSchema kCredentialSchema = {
    "com.dranquil.mirevo-web-desktop.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const {
    if (pointer != nullptr) Free(pointer);
  }
};

using ServicePtr = std::unique_ptr<SecretService, Deleter<g_object_unref>>;
using AttributesPtr = std::unique_ptr<GHashTable, Deleter<g_hash_table_unref>>;
// secret_value_unref releases the secure memory, which is wiped on free.
using ValuePtr = std::unique_ptr<SecretValue, Deleter<secret_value_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;

void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemListPtr = std::unique_ptr<GList, Deleter<free_item_list>>;

// The entry: a fresh connection to the Secret Service plus the attributes naming our one item.
struct CredentialEntry {
  ServicePtr service;
  AttributesPtr attributes;
};

std::string error_text(const char* prefix, GError* error) {
  std::string text = prefix;
  if (error == nullptr) {
    text += "unknown Secret Service failure";
    return text;
  }
  // "GDBus.Error:org.freedesktop...: " says nothing the message does not.
  g_dbus_error_strip_remote_error(error);
  text += (error->message != nullptr && error->message[0] != '\0')
              ? error->message
              : "unknown Secret Service failure";
  return text;
}

// Opened afresh for every operation (not libsecret's shared instance), so a restarted keyring
// daemon is picked up and nothing of the store outlives the call. Opening the session here makes
// an unreachable service fail at this step rather than later.
Result<CredentialEntry> open_credential_entry() {
  GError* raw_error = nullptr;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (error || !service) return unexpected(error_text("无法定位 keychain 条目: ", error.get()));
  AttributesPtr attributes(secret_attributes_build(&kCredentialSchema, "service", kServiceName,
                                                   "username", kUserName, nullptr));
  if (!attributes) return unexpected(error_text("无法定位 keychain 条目: ", nullptr));
  return CredentialEntry{std::move(service), std::move(attributes)};
}

}  // namespace

Result<std::optional<std::string>> read_stored_credential() {
  auto entry = open_credential_entry();
  if (!entry) return unexpected(std::move(entry).error());
  // A search that loads the secret, rather than secret_service_lookup_sync, which leaks the reply
  // carrying the secret in this libsecret.
  GError* raw_error = nullptr;
  ItemListPtr items(secret_service_search_sync(
      entry->service.get(), &kCredentialSchema, entry->attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &raw_error));
  ErrorPtr error(raw_error);
  if (error) return unexpected(error_text("读取 keychain 失败: ", error.get()));
  if (!items) return std::optional<std::string>();
  ValuePtr value(secret_item_get_secret(static_cast<SecretItem*>(items->data)));
  // The entry exists but stayed locked (the unlock prompt was dismissed or failed).
  if (!value) return unexpected(std::string("读取 keychain 失败: the entry is locked"));
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (data == nullptr || length == 0) return std::optional<std::string>(std::in_place);
  return std::optional<std::string>(std::in_place, data, length);
}

Status write_stored_credential(std::string_view credential) {
  auto entry = open_credential_entry();
  if (!entry) return unexpected(std::move(entry).error());
  // The length is passed explicitly: the text goes over byte for byte, the empty text included.
  ValuePtr value(secret_value_new(credential.empty() ? "" : credential.data(),
                                  static_cast<gssize>(credential.size()), "text/plain"));
  GError* raw_error = nullptr;
  const gboolean stored = secret_service_store_sync(
      entry->service.get(), &kCredentialSchema, entry->attributes.get(), SECRET_COLLECTION_DEFAULT,
      kItemLabel, value.get(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (error || !stored) return unexpected(error_text("写入 keychain 失败: ", error.get()));
  return {};
}

Status delete_stored_credential() {
  auto entry = open_credential_entry();
  if (!entry) return unexpected(std::move(entry).error());
  GError* raw_error = nullptr;
  const gboolean removed = secret_service_clear_sync(entry->service.get(), &kCredentialSchema,
                                                     entry->attributes.get(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (error) return unexpected(error_text("清除 keychain 失败: ", error.get()));
  if (removed) return {};
  // Nothing removed: either nothing is stored, or the entry sits in a locked collection, which
  // clearing skips; only the first is a success.
  raw_error = nullptr;
  ItemListPtr remaining(secret_service_search_sync(entry->service.get(), &kCredentialSchema,
                                                   entry->attributes.get(), SECRET_SEARCH_NONE,
                                                   nullptr, &raw_error));
  error.reset(raw_error);
  if (error) return unexpected(error_text("清除 keychain 失败: ", error.get()));
  if (remaining) return unexpected(std::string("清除 keychain 失败: the entry is locked"));
  return {};
}

std::optional<std::string> load_credential_at_startup() {
  auto stored = read_stored_credential();
  if (!stored) return std::nullopt;
  return std::move(stored).value();
}

}  // namespace mirevo_web::credential_store
