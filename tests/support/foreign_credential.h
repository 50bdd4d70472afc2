// Other clients of the Secret Service: libsecret with plain attributes and no schema of ours, and
// `secret-tool store` under the credential's two names as a user or an earlier edition would run
// it. Nothing of a secret is printed.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <memory>
#include <string>

namespace mirevo_web::testing {

// Another client's view of the store: items addressed by plain attributes, no schema of ours.
using AttributesPtr = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

inline AttributesPtr attributes(const char* service, const char* user) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(user));
  return table;
}

using ServicePtr = std::unique_ptr<SecretService, decltype(&g_object_unref)>;

// A connection of its own per call, like the module's: libsecret's shared instance would keep
// queueing signals into a main context that nobody runs any more.
inline ServicePtr open_service() {
  GError* error = nullptr;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &error),
                     &g_object_unref);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  return service;
}

inline void foreign_store(const char* service, const char* user, const char* label,
                          const std::string& secret) {
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const gboolean stored =
      secret_service_store_sync(open_service().get(), nullptr, attributes(service, user).get(),
                                SECRET_COLLECTION_DEFAULT, label, value, nullptr, &error);
  secret_value_unref(value);
  EXPECT_TRUE(stored);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
}

// Every item under `service` and `user`, whatever its schema (or only the locked ones).
inline size_t item_count(const char* service, const char* user, bool locked_only = false) {
  GError* error = nullptr;
  GList* items =
      secret_service_search_sync(open_service().get(), nullptr, attributes(service, user).get(),
                                 SECRET_SEARCH_ALL, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  size_t count = 0;
  for (GList* link = items; link != nullptr; link = link->next) {
    if (!locked_only || secret_item_get_locked(static_cast<SecretItem*>(link->data))) ++count;
  }
  g_list_free_full(items, g_object_unref);
  return count;
}

// Its own schema, the secret on standard input (at most 64 KiB), any further attributes after
// the two names.
inline void secret_tool_store(const std::string& secret, const std::string& extra_attributes = "") {
  const std::string command =
      "secret-tool store --label='stored by secret-tool' service mirevo-web-desktop username "
      "desktop-credential " +
      extra_attributes;
  FILE* tool = popen(command.c_str(), "w");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(fwrite(secret.data(), 1, secret.size(), tool), secret.size());
  EXPECT_EQ(pclose(tool), 0);
}

}  // namespace mirevo_web::testing
