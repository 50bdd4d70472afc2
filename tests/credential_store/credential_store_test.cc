// Runs against a real Secret Service: tests/session/with-keyring.sh provides a private session bus
// with a throw-away, unlocked gnome-keyring.
#include "credential_store/credential_store.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "credential_store/commands.h"

namespace mirevo_web::credential_store {
namespace {

// Another client's view of the store: items addressed by plain attributes, no schema of ours.
using AttributesPtr = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

AttributesPtr attributes(const char* service, const char* user) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(user));
  return table;
}

using ServicePtr = std::unique_ptr<SecretService, decltype(&g_object_unref)>;

// A connection of its own per call, like the module's: libsecret's shared instance would keep
// queueing signals into a main context that nobody runs any more.
ServicePtr open_service() {
  GError* error = nullptr;
  ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &error),
                     &g_object_unref);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  return service;
}

// Searches rather than secret_service_lookup_sync, which leaks the reply in this libsecret.
std::optional<std::string> foreign_lookup(const char* service, const char* user) {
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      open_service().get(), nullptr, attributes(service, user).get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::optional<std::string> text;
  if (items != nullptr) {
    SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data));
    EXPECT_NE(value, nullptr);
    if (value != nullptr) {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      text.emplace(data != nullptr ? data : "", length);
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  return text;
}

void foreign_store(const char* service, const char* user, const char* label, const char* secret) {
  SecretValue* value = secret_value_new(secret, -1, "text/plain");
  GError* error = nullptr;
  const gboolean stored =
      secret_service_store_sync(open_service().get(), nullptr, attributes(service, user).get(),
                                SECRET_COLLECTION_DEFAULT, label, value, nullptr, &error);
  secret_value_unref(value);
  EXPECT_TRUE(stored);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
}

void foreign_clear(const char* service, const char* user) {
  GError* error = nullptr;
  secret_service_clear_sync(open_service().get(), nullptr, attributes(service, user).get(), nullptr,
                            &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
}

constexpr const char* kService = "mirevo-web-desktop";
constexpr const char* kUser = "desktop-credential";

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delete_stored_credential()); }
  void TearDown() override {
    EXPECT_TRUE(delete_stored_credential());
    foreign_clear(kService, "someone-else");
  }
};

std::optional<std::string> read_ok() {
  auto stored = read_stored_credential();
  EXPECT_TRUE(stored) << stored.error();
  return stored ? *stored : std::nullopt;
}

TEST_F(CredentialStoreTest, ReadWithoutEntryGivesNone) {
  auto stored = read_stored_credential();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, std::nullopt);
  EXPECT_EQ(load_credential_at_startup(), std::nullopt);
}

TEST_F(CredentialStoreTest, DeleteWithoutEntrySucceeds) {
  auto deleted = delete_stored_credential();
  EXPECT_TRUE(deleted) << deleted.error();
}

TEST_F(CredentialStoreTest, DeleteTwiceInARowSucceeds) {
  ASSERT_TRUE(write_stored_credential("secret"));
  auto first = delete_stored_credential();
  EXPECT_TRUE(first) << first.error();
  auto second = delete_stored_credential();
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(read_ok(), std::nullopt);
}

struct RoundTripCase {
  const char* name;
  std::string text;
};

// Only the case name shows up in test listings and reports, never the text itself.
void PrintTo(const RoundTripCase& test_case, std::ostream* out) { *out << test_case.name; }

class CredentialRoundTripTest : public CredentialStoreTest,
                                public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CredentialRoundTripTest, StoredTextComesBackByteForByte) {
  const std::string& text = GetParam().text;
  auto written = write_stored_credential(text);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_ok(), std::optional<std::string>(text));
  EXPECT_EQ(load_credential_at_startup(), std::optional<std::string>(text));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CredentialRoundTripTest,
    ::testing::Values(RoundTripCase{"Plain", "sk-live-0123456789abcdef"},
                      RoundTripCase{"LeadingAndTrailingSpaces", "  padded secret \t "},
                      RoundTripCase{"Empty", ""}, RoundTripCase{"Blank", "   "},
                      RoundTripCase{"Newlines", "\nline one\r\nline two\n"},
                      RoundTripCase{"Chinese", "凭据-密钥 🔑"},
                      // Decomposed "é" must not come back composed.
                      RoundTripCase{"Decomposed", "cafe\xcc\x81"},
                      RoundTripCase{"NoBreakSpaces", "\xc2\xa0token\xe3\x80\x80"},
                      RoundTripCase{"Long", std::string(100000, 'x') + "end"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST_F(CredentialStoreTest, EmptyTextIsHandedToTheStore) {
  auto written = write_stored_credential("");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_ok(), std::optional<std::string>(""));
}

TEST_F(CredentialStoreTest, StartupReadGivesBlankTextUnchanged) {
  ASSERT_TRUE(write_stored_credential(" \t "));
  EXPECT_EQ(load_credential_at_startup(), std::optional<std::string>(" \t "));
}

TEST_F(CredentialStoreTest, WriteReplacesThePreviousSecret) {
  ASSERT_TRUE(write_stored_credential("first"));
  ASSERT_TRUE(write_stored_credential("second"));
  EXPECT_EQ(read_ok(), std::optional<std::string>("second"));
  // Replaced, not added beside: one delete leaves nothing behind.
  ASSERT_TRUE(delete_stored_credential());
  EXPECT_EQ(read_ok(), std::nullopt);
}

TEST_F(CredentialStoreTest, EntryIsAddressedByServiceAndUserName) {
  ASSERT_TRUE(write_stored_credential("addressed"));
  EXPECT_EQ(foreign_lookup(kService, kUser), std::optional<std::string>("addressed"));

  ASSERT_TRUE(delete_stored_credential());
  foreign_store(kService, kUser, "stored elsewhere", "from another client");
  EXPECT_EQ(read_ok(), std::optional<std::string>("from another client"));
  ASSERT_TRUE(delete_stored_credential());
  EXPECT_EQ(foreign_lookup(kService, kUser), std::nullopt);
}

TEST_F(CredentialStoreTest, OtherEntriesAreLeftAlone) {
  foreign_store(kService, "someone-else", "neighbour", "neighbour secret");
  EXPECT_EQ(read_ok(), std::nullopt);
  ASSERT_TRUE(write_stored_credential("ours"));
  ASSERT_TRUE(delete_stored_credential());
  EXPECT_EQ(foreign_lookup(kService, "someone-else"),
            std::optional<std::string>("neighbour secret"));
}

TEST_F(CredentialStoreTest, PageCommandsUseTheSameEntry) {
  auto loaded = load_credential();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::nullopt);

  auto stored = store_credential("  from the page  ");
  ASSERT_TRUE(stored) << stored.error();
  loaded = load_credential();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::optional<std::string>("  from the page  "));
  EXPECT_EQ(read_ok(), std::optional<std::string>("  from the page  "));

  auto cleared = clear_credential();
  EXPECT_TRUE(cleared) << cleared.error();
  cleared = clear_credential();
  EXPECT_TRUE(cleared) << cleared.error();
  loaded = load_credential();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::nullopt);
}

// Commands, a sync and the start-up read reach the store from different threads at once.
TEST_F(CredentialStoreTest, ConcurrentCallsAllSucceed) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds; ++round) {
        auto written = write_stored_credential("value-" + std::to_string(t));
        if (!written) failures[t] += written.error() + "\n";
        auto stored = read_stored_credential();
        if (!stored) {
          failures[t] += stored.error() + "\n";
        } else if (!stored->has_value() || stored->value().rfind("value-", 0) != 0) {
          failures[t] += "unexpected read result\n";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace mirevo_web::credential_store

namespace mirevo_web::credential_store {
namespace {

// Locking cannot be undone without an unlock prompt, so this suite runs in a keyring session of
// its own, without a display where a prompter could open (see tests/credential_store.cmake).
TEST(CredentialStoreLocked, LockedEntryGivesTheOperationErrors) {
  if (getenv("MIREVO_TEST_LOCK_KEYRING") == nullptr || getenv("DISPLAY") != nullptr ||
      getenv("WAYLAND_DISPLAY") != nullptr) {
    GTEST_SKIP() << "needs MIREVO_TEST_LOCK_KEYRING=1 and no display";
  }
  ASSERT_TRUE(write_stored_credential("locked away"));

  ServicePtr service = open_service();
  ASSERT_TRUE(service);
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service.get(), objects, nullptr, nullptr, &error);
  g_list_free_full(objects, g_object_unref);
  ASSERT_EQ(error, nullptr) << error->message;

  auto stored = read_stored_credential();
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().rfind("读取 keychain 失败: ", 0), 0u) << stored.error();
  EXPECT_EQ(load_credential_at_startup(), std::nullopt);

  auto written = write_stored_credential("replacement");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("写入 keychain 失败: ", 0), 0u) << written.error();

  // The entry is still there, so clearing must not claim success.
  auto deleted = delete_stored_credential();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().rfind("清除 keychain 失败: ", 0), 0u) << deleted.error();
}

}  // namespace
}  // namespace mirevo_web::credential_store
