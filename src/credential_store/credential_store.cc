#include "credential_store/credential_store.h"

#include <glib.h>
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/glib_ptr.h"
#include "base/text.h"

namespace mirevo_web::credential_store {
namespace {

constexpr const char* kServiceName = "mirevo-web-desktop";
constexpr const char* kUserName = "desktop-credential";
constexpr const char* kItemLabel = "mirevo-web desktop credential";
constexpr const char* kSchemaName = "com.dranquil.mirevo-web-desktop.Credential";

// Matching ignores the schema name so that an item stored by an earlier build (or by another
// client using the same two names) is found too: it is read when it is the only one, and it is
// replaced and deleted with ours.
const SecretSchema kCredentialSchema = {
    kSchemaName,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

using ServicePtr = GObjectPtr<SecretService>;
using CollectionPtr = GObjectPtr<SecretCollection>;
using ItemPtr = GObjectPtr<SecretItem>;
using AttributesPtr = GLibPtr<GHashTable, g_hash_table_unref>;
// secret_value_unref releases the secure memory, which is wiped on free.
using ValuePtr = GLibPtr<SecretValue, secret_value_unref>;

void free_object_list(GList* objects) { g_list_free_full(objects, g_object_unref); }
using ObjectListPtr = GLibPtr<GList, free_object_list>;
using ListPtr = GLibPtr<GList, g_list_free>;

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

std::string too_long_text(size_t length) {
  return "凭据过长（" + std::to_string(length) + " 字节，上限 " +
         std::to_string(kMaxCredentialBytes) + " 字节）";
}

// Positions count from 1, as a person reads them.
std::string nul_text(size_t at) {
  return "凭据含有 NUL 字符（第 " + std::to_string(at + 1) + " 字节）";
}

// Opened afresh for every operation (not libsecret's shared instance), so a restarted keyring
// daemon is picked up and nothing of the store outlives the call. Opening the session here makes
// an unreachable service fail at this step rather than later.
Result<CredentialEntry> open_credential_entry() {
  GError* raw_error = nullptr;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (error || !service) return unexpected(error_text("无法定位 keychain 条目: ", error.get()));
  AttributesPtr attributes(secret_attributes_build(&kCredentialSchema, "service", kServiceName,
                                                   "username", kUserName, nullptr));
  if (!attributes) return unexpected(error_text("无法定位 keychain 条目: ", nullptr));
  return CredentialEntry{std::move(service), std::move(attributes)};
}

enum class Unlock { kNever, kMayPrompt };

// Every item under the two names, whatever its schema or further attributes. kMayPrompt unlocks
// the locked ones first, which may bring up the desktop's prompt; an item can still be locked
// afterwards (the prompt was dismissed).
Result<ObjectListPtr> find_items(const CredentialEntry& entry, Unlock unlock,
                                 const char* error_prefix) {
  auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | (unlock == Unlock::kMayPrompt ? SECRET_SEARCH_UNLOCK : 0));
  GError* raw_error = nullptr;
  ObjectListPtr items(secret_service_search_sync(
      entry.service.get(), &kCredentialSchema, entry.attributes.get(), flags, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (error) return unexpected(error_text(error_prefix, error.get()));
  return items;
}

SecretItem* as_item(GList* link) { return static_cast<SecretItem*>(link->data); }

const char* item_path(SecretItem* item) { return g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)); }

bool has_our_schema(SecretItem* item) {
  AttributesPtr attributes(secret_item_get_attributes(item));
  if (!attributes) return false;
  auto* schema = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "xdg:schema"));
  return schema != nullptr && std::strcmp(schema, kSchemaName) == 0;
}

// Our write leaves one item, but another program may add one later. Every read then takes the
// same one: ours first, then the newest, then the first by object path.
SecretItem* chosen_item(GList* items) {
  SecretItem* chosen = nullptr;
  bool chosen_ours = false;
  for (GList* link = items; link != nullptr; link = link->next) {
    SecretItem* item = as_item(link);
    const bool ours = has_our_schema(item);
    bool better = chosen == nullptr || (ours && !chosen_ours);
    if (!better && ours == chosen_ours) {
      const guint64 modified = secret_item_get_modified(item);
      const guint64 chosen_modified = secret_item_get_modified(chosen);
      better = modified > chosen_modified ||
               (modified == chosen_modified && std::strcmp(item_path(item), item_path(chosen)) < 0);
    }
    if (better) {
      chosen = item;
      chosen_ours = ours;
    }
  }
  return chosen;
}

bool any_locked(GList* items) {
  for (GList* link = items; link != nullptr; link = link->next) {
    if (secret_item_get_locked(as_item(link))) return true;
  }
  return false;
}

// Loads the secret of an unlocked item; a locked one would fail here, never prompt.
Result<std::string> load_secret_text(SecretItem* item) {
  GError* raw_error = nullptr;
  const gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (error || !loaded) return unexpected(error_text("读取 keychain 失败: ", error.get()));
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return unexpected(std::string("读取 keychain 失败: the entry holds no secret"));
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string text;
  if (data != nullptr && length != 0) text.assign(data, length);
  // Another client can store any bytes; handing them on as text would alter them (for the page)
  // or pass bytes the page never sees (to the server).
  if (!is_valid_utf8(text)) {
    return unexpected(std::string("读取 keychain 失败: the stored secret is not UTF-8 text"));
  }
  return text;
}

// A vanished item (deleted meanwhile by a concurrent call) counts as deleted.
Status delete_item(SecretItem* item, const char* error_prefix) {
  GError* raw_error = nullptr;
  const gboolean deleted = secret_item_delete_sync(item, nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (deleted && !error) return {};
  if (error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))) {
    return {};
  }
  return unexpected(error_text(error_prefix, error.get()));
}

// The collection new items go to, unlocked (which may prompt).
Result<CollectionPtr> default_collection(const CredentialEntry& entry) {
  GError* raw_error = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(
      entry.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (error) return unexpected(error_text("写入 keychain 失败: ", error.get()));
  if (!collection) {
    return unexpected(std::string("写入 keychain 失败: the keyring has no default collection"));
  }
  if (!secret_collection_get_locked(collection.get())) return collection;
  ListPtr objects(g_list_append(nullptr, collection.get()));
  GList* raw_unlocked = nullptr;
  (void)secret_service_unlock_sync(entry.service.get(), objects.get(), nullptr, &raw_unlocked,
                                   &raw_error);
  ObjectListPtr unlocked(raw_unlocked);
  error.reset(raw_error);
  if (error) return unexpected(error_text("写入 keychain 失败: ", error.get()));
  if (!unlocked) return unexpected(std::string("写入 keychain 失败: the keyring is locked"));
  return collection;
}

}  // namespace

Result<std::optional<std::string>> read_stored_credential() {
  auto entry = open_credential_entry();
  if (!entry) return unexpected(std::move(entry).error());
  auto items = find_items(*entry, Unlock::kMayPrompt, "读取 keychain 失败: ");
  if (!items) return unexpected(std::move(items).error());
  if (!*items) return std::optional<std::string>();
  SecretItem* item = chosen_item(items->get());
  // The entry exists but stayed locked (the unlock prompt was dismissed or failed).
  if (secret_item_get_locked(item)) {
    return unexpected(std::string("读取 keychain 失败: the entry is locked"));
  }
  auto text = load_secret_text(item);
  if (!text) return unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(text).value());
}

Status write_stored_credential(std::string_view credential) {
  if (credential.size() > kMaxCredentialBytes) return unexpected(too_long_text(credential.size()));
  if (size_t nul = credential.find('\0'); nul != std::string_view::npos) {
    return unexpected(nul_text(nul));
  }
  auto entry = open_credential_entry();
  if (!entry) return unexpected(std::move(entry).error());
  // The items already there go once ours is written; a locked one could not go, so nothing is
  // written then.
  auto others = find_items(*entry, Unlock::kMayPrompt, "写入 keychain 失败: ");
  if (!others) return unexpected(std::move(others).error());
  if (any_locked(others->get())) {
    return unexpected(std::string("写入 keychain 失败: the entry is locked"));
  }
  auto collection = default_collection(*entry);
  if (!collection) return unexpected(std::move(collection).error());

  // The length is passed explicitly: the text goes over byte for byte, the empty text included.
  ValuePtr value(secret_value_new(credential.empty() ? "" : credential.data(),
                                  static_cast<gssize>(credential.size()), "text/plain"));
  GError* raw_error = nullptr;
  ItemPtr ours(secret_item_create_sync(collection->get(), &kCredentialSchema,
                                       entry->attributes.get(), kItemLabel, value.get(),
                                       SECRET_ITEM_CREATE_REPLACE, nullptr, &raw_error));
  GErrorPtr error(raw_error);
  if (error || !ours) return unexpected(error_text("写入 keychain 失败: ", error.get()));

  for (GList* link = others->get(); link != nullptr; link = link->next) {
    if (std::strcmp(item_path(as_item(link)), item_path(ours.get())) == 0) continue;
    auto deleted = delete_item(as_item(link), "写入 keychain 失败: ");
    if (!deleted) return deleted;
  }
  return {};
}

Status delete_stored_credential() {
  auto entry = open_credential_entry();
  if (!entry) return unexpected(std::move(entry).error());
  auto items = find_items(*entry, Unlock::kMayPrompt, "清除 keychain 失败: ");
  if (!items) return unexpected(std::move(items).error());
  // A locked item cannot be deleted, and clearing must not claim success while it stays.
  if (any_locked(items->get())) {
    return unexpected(std::string("清除 keychain 失败: the entry is locked"));
  }
  for (GList* link = items->get(); link != nullptr; link = link->next) {
    auto deleted = delete_item(as_item(link), "清除 keychain 失败: ");
    if (!deleted) return deleted;
  }
  return {};
}

std::optional<std::string> load_credential_at_startup() {
  // The start must never wait on an unlock prompt: no unlocking search, and no secret loaded
  // from a locked item.
  auto entry = open_credential_entry();
  if (!entry) return std::nullopt;
  auto items = find_items(*entry, Unlock::kNever, "");
  if (!items || !*items) return std::nullopt;
  SecretItem* item = chosen_item(items->get());
  if (secret_item_get_locked(item)) return std::nullopt;
  auto text = load_secret_text(item);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

}  // namespace mirevo_web::credential_store
