// Runs against a real Secret Service: tests/session/with-keyring.sh provides a private session bus
// with a throw-away, unlocked gnome-keyring.
#include "credential_store/credential_store.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "credential_store/commands.h"
#include "support/foreign_credential.h"

namespace mirevo_web::credential_store {
namespace {

using testing::attributes;
using testing::foreign_store;
using testing::item_count;
using testing::open_service;
using testing::secret_tool_store;
using testing::ServicePtr;

// Searches rather than secret_service_lookup_sync, which leaks the reply in this libsecret.
std::optional<std::string> foreign_lookup(const char* service, const char* user) {
  // The search sets both UNLOCK and LOAD_SECRETS, so matching items arrive with their secrets
  // already loaded. It gives nullopt when nothing matches the service and user attributes.
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      open_service().get(), nullptr, attributes(service, user).get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::optional<std::string> text;
  if (items != nullptr) {
    // Only the first item in the list is read. When several items match, their order is up to the
    // service.
    SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data));
    EXPECT_NE(value, nullptr);
    if (value != nullptr) {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      // The text is built from the returned length, so bytes after an embedded NUL are kept. A
      // null data pointer becomes empty text.
      text.emplace(data != nullptr ? data : "", length);
      secret_value_unref(value);
    }
  }
  // A null list is an empty GList, so this does nothing when the search found no item. Otherwise
  // it drops each item's reference and frees the list.
  g_list_free_full(items, g_object_unref);
  return text;
}

void foreign_clear(const char* service, const char* user) {
  GError* error = nullptr;
  // This removes every item whose attributes match the service and user, whoever stored it.
  // TearDown uses it for the neighbour entry that delete_stored_credential leaves alone.
  secret_service_clear_sync(open_service().get(), nullptr, attributes(service, user).get(), nullptr,
                            &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
}

// These are the two names that the store's own entry is found by, as
// EntryIsAddressedByServiceAndUserName checks through a lookup made by another client.
constexpr const char* kService = "mirevo-web-desktop";
constexpr const char* kUser = "desktop-credential";

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Each test starts with no entry of ours. A failed delete stops the test before it can run
  // against leftovers.
  void SetUp() override { ASSERT_TRUE(delete_stored_credential()); }
  void TearDown() override {
    EXPECT_TRUE(delete_stored_credential());
    // This also removes the entry some tests add under another user name.
    foreign_clear(kService, "someone-else");
  }
};

// This is for tests that expect the read to succeed. A failure is recorded, and the read then
// counts as nullopt, so the test's comparisons still run.
std::optional<std::string> read_ok() {
  auto stored = read_stored_credential();
  EXPECT_TRUE(stored) << stored.error();
  return stored ? *stored : std::nullopt;
}

TEST_F(CredentialStoreTest, ReadWithoutEntryGivesNone) {
  auto stored = read_stored_credential();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, std::nullopt);
  // The start-up read also reports a missing entry as nullopt, not as a failure.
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
  // After two deletes, the entry must still be absent.
  EXPECT_EQ(read_ok(), std::nullopt);
}

struct RoundTripCase {
  const char* name;
  std::string text;
};

// Only the case name shows up in test listings and reports, never the text itself.
void PrintTo(const RoundTripCase& test_case, std::ostream* out) { *out << test_case.name; }

// The store fixture's SetUp and TearDown run around each parameter as well, so every text starts
// from an empty entry.
class CredentialRoundTripTest : public CredentialStoreTest,
                                public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CredentialRoundTripTest, StoredTextComesBackByteForByte) {
  const std::string& text = GetParam().text;
  auto written = write_stored_credential(text);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_ok(), std::optional<std::string>(text));
  EXPECT_EQ(load_credential_at_startup(), std::optional<std::string>(text));
}

// The texts are ones that trimming, normalising or line-end handling would change. "Longest" is
// 32765 + 3 = 32768 bytes, the same size as the limit case AtTheLimit. The last argument turns
// each case name into the test's name suffix.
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
                      // The longest text kept.
                      RoundTripCase{"Longest", std::string(32765, 'x') + "end"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

TEST_F(CredentialStoreTest, EmptyTextIsHandedToTheStore) {
  auto written = write_stored_credential("");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_ok(), std::optional<std::string>(""));
}

TEST_F(CredentialStoreTest, StartupReadGivesBlankTextUnchanged) {
  ASSERT_TRUE(write_stored_credential(" \t "));
  // Blank text must come back as stored: neither trimmed nor treated as absent.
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

TEST_F(CredentialStoreTest, AWriteReplacesItemsOfOtherSchemasUnderTheSameNames) {
  // Two items are stored under our service and user names by another tool; the second carries one
  // more attribute. They play the part of entries from earlier editions.
  secret_tool_store("from an earlier edition");
  secret_tool_store("with more attributes", "edition 1");
  ASSERT_EQ(item_count(kService, kUser), 2u);

  auto written = write_stored_credential("ours");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_ok(), std::optional<std::string>("ours"));
  EXPECT_EQ(load_credential_at_startup(), std::optional<std::string>("ours"));
  EXPECT_EQ(foreign_lookup(kService, kUser), std::optional<std::string>("ours"));
  // The write replaced both older items instead of adding a third beside them.
  EXPECT_EQ(item_count(kService, kUser), 1u);
}

TEST_F(CredentialStoreTest, AnItemAddedLaterDoesNotHideOurs) {
  ASSERT_TRUE(write_stored_credential("ours"));
  // With only the two names it would replace ours; a further attribute makes it a second item.
  secret_tool_store("added later", "origin another-program");
  ASSERT_EQ(item_count(kService, kUser), 2u);
  // The reads are repeated so that a result depending on which matching item the service lists
  // first would be likely to show.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(read_ok(), std::optional<std::string>("ours"));
    EXPECT_EQ(load_credential_at_startup(), std::optional<std::string>("ours"));
  }
  // The next write leaves ours alone again.
  ASSERT_TRUE(write_stored_credential("ours again"));
  // The later item is gone as well, leaving one.
  EXPECT_EQ(item_count(kService, kUser), 1u);
  EXPECT_EQ(read_ok(), std::optional<std::string>("ours again"));
}

TEST_F(CredentialStoreTest, ClearRemovesEveryItemUnderTheNames) {
  secret_tool_store("from an earlier edition");
  secret_tool_store("with more attributes", "edition 1");
  ASSERT_TRUE(write_stored_credential("ours"));
  secret_tool_store("added later", "origin another-program");
  ASSERT_EQ(item_count(kService, kUser), 2u);
  // This item uses another user name, so clearing must leave it in place.
  foreign_store(kService, "someone-else", "neighbour", "neighbour secret");

  auto cleared = clear_credential();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(item_count(kService, kUser), 0u);
  EXPECT_EQ(read_ok(), std::nullopt);
  EXPECT_EQ(foreign_lookup(kService, "someone-else"),
            std::optional<std::string>("neighbour secret"));
}

struct LimitCase {
  const char* name;
  std::string text;
  // The exact error text expected, or nullptr when the write must succeed.
  const char* refusal;  // nullptr: stored
};

void PrintTo(const LimitCase& test_case, std::ostream* out) { *out << test_case.name; }

class CredentialLimitTest : public CredentialStoreTest,
                            public ::testing::WithParamInterface<LimitCase> {};

// What the server could not receive in its environment: more bytes of UTF-8 text than the limit,
// or a NUL, where the variable would end. A refused write leaves the entry as it was.
TEST_P(CredentialLimitTest, WhatTheServerCannotReceiveIsRefused) {
  const LimitCase& test_case = GetParam();
  // A known value is written first, so a refused store can be shown to leave the entry untouched.
  ASSERT_TRUE(write_stored_credential("before"));
  // The limits are checked by store_credential, the page command, while the seeding above goes
  // through write_stored_credential.
  auto written = store_credential(test_case.text);
  if (test_case.refusal == nullptr) {
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_ok(), std::optional<std::string>(test_case.text));
  } else {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), test_case.refusal);
    EXPECT_EQ(read_ok(), std::optional<std::string>("before"));
  }
}

using namespace std::string_literals;

// The limit is 32768 bytes, counted in bytes, not characters. NUL positions are 1-based: "a\0b\nc"
// has its NUL at byte 2, and "凭据\0" has six bytes of text before it, so its NUL is byte 7.
// NulAndTooLong shows the length check wins when both apply.
INSTANTIATE_TEST_SUITE_P(
    Limit, CredentialLimitTest,
    ::testing::Values(LimitCase{"AtTheLimit", std::string(32768, 'k'), nullptr},
                      LimitCase{"OneByteOver", std::string(32769, 'k'),
                                "凭据过长（32769 字节，上限 32768 字节）"},
                      // 10923 three-byte characters: 32769 bytes.
                      LimitCase{"MultiByteOver",
                                [] {
                                  std::string text;
                                  for (int i = 0; i < 10923; ++i) text += "凭";
                                  return text;
                                }(),
                                "凭据过长（32769 字节，上限 32768 字节）"},
                      LimitCase{"FarOver", std::string(200 * 1024, 'k'),
                                "凭据过长（204800 字节，上限 32768 字节）"},
                      LimitCase{"NulInside", "a\0b\nc"s, "凭据含有 NUL 字符（第 2 字节）"},
                      LimitCase{"NulAlone", "\0"s, "凭据含有 NUL 字符（第 1 字节）"},
                      LimitCase{"NulAfterMultiByte", "凭据\0"s, "凭据含有 NUL 字符（第 7 字节）"},
                      LimitCase{"NulAndTooLong", std::string(32769, '\0'),
                                "凭据过长（32769 字节，上限 32768 字节）"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST_F(CredentialStoreTest, AStoredSecretThatIsNotUtf8IsAReadFailure) {
  // The stored secret's bytes are not valid UTF-8.
  secret_tool_store("bad \xff\xfe bytes");
  auto stored = read_stored_credential();
  ASSERT_FALSE(stored);
  const std::string prefix = "读取 keychain 失败: ";
  // rfind with position 0 tests only whether the error text starts with the prefix.
  EXPECT_EQ(stored.error().rfind(prefix, 0), 0u) << stored.error();
  EXPECT_GT(stored.error().size(), prefix.size()) << "the reason is missing";
  auto loaded = load_credential();
  ASSERT_FALSE(loaded);
  // The page command fails with the same message, while the start-up read turns the failure into
  // nullopt.
  EXPECT_EQ(loaded.error(), stored.error());
  EXPECT_EQ(load_credential_at_startup(), std::nullopt);
  // A store puts a readable one in its place.
  ASSERT_TRUE(write_stored_credential("readable"));
  EXPECT_EQ(read_ok(), std::optional<std::string>("readable"));
}

// Another program may store one all the same: it is read back as stored (the start leaves it out
// of the server's environment).
TEST_F(CredentialStoreTest, AStoredSecretWithANulIsReadAsStored) {
  // The std::string literal keeps the NUL and everything after it. A plain C string would end at
  // 'a'.
  const std::string text = "a\0b\nc"s;
  foreign_store(kService, kUser, "another client", text);
  EXPECT_EQ(read_ok(), std::optional<std::string>(text));
  EXPECT_EQ(load_credential_at_startup(), std::optional<std::string>(text));
}

TEST_F(CredentialStoreTest, OtherEntriesAreLeftAlone) {
  foreign_store(kService, "someone-else", "neighbour", "neighbour secret");
  // The neighbour's entry must not be read as ours.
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

  // The page command keeps the surrounding spaces as they are.
  auto stored = store_credential("  from the page  ");
  ASSERT_TRUE(stored) << stored.error();
  loaded = load_credential();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::optional<std::string>("  from the page  "));
  EXPECT_EQ(read_ok(), std::optional<std::string>("  from the page  "));

  auto cleared = clear_credential();
  EXPECT_TRUE(cleared) << cleared.error();
  // A second clear, with nothing left to clear, also succeeds.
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
    // Each thread appends only to its own slot in failures, so the threads share no string and
    // need no lock.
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

// Org.freedesktop.Secret.Service.Lock on the default collection.
void lock_default_collection() {
  ServicePtr service = open_service();
  ASSERT_TRUE(service);
  GError* error = nullptr;
  // The default collection is found by its alias, without loading its items.
  SecretCollection* collection = secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(collection, nullptr);
  // The list takes over the collection's reference, and g_list_free_full releases it after the
  // lock call.
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service.get(), objects, nullptr, nullptr, &error);
  g_list_free_full(objects, g_object_unref);
  ASSERT_EQ(error, nullptr) << error->message;
}

// Locking cannot be undone without an unlock prompt, so this suite runs in a keyring session of
// its own, without a display where a prompter could open (see tests/credential_store.cmake).
TEST(CredentialStoreLocked, LockedEntryGivesTheOperationErrors) {
  // This suite runs only in its own keyring session, with no display where an unlock prompt could
  // open.
  if (getenv("MIREVO_TEST_LOCK_KEYRING") == nullptr || getenv("DISPLAY") != nullptr ||
      getenv("WAYLAND_DISPLAY") != nullptr) {
    GTEST_SKIP() << "needs MIREVO_TEST_LOCK_KEYRING=1 and no display";
  }
  ASSERT_TRUE(write_stored_credential("locked away"));
  lock_default_collection();

  auto stored = read_stored_credential();
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().rfind("读取 keychain 失败: ", 0), 0u) << stored.error();
  // The start-up read turns the locked entry's failure into nullopt.
  EXPECT_EQ(load_credential_at_startup(), std::nullopt);

  auto written = write_stored_credential("replacement");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("写入 keychain 失败: ", 0), 0u) << written.error();

  // The entry is still there, so clearing must not claim success.
  auto deleted = delete_stored_credential();
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().rfind("清除 keychain 失败: ", 0), 0u) << deleted.error();
}

// The bus names of the desktop prompter (gcr-prompter), started on demand for an unlock prompt.
constexpr const char* kPrompterNames[] = {"org.gnome.keyring.SystemPrompter",
                                          "org.gnome.keyring.PrivatePrompter"};

// This asks the bus daemon for the process ID of whoever owns the name, waiting at most 2000 ms.
// Any call error, including a name nobody owns, gives nullopt; the error details are dropped.
std::optional<uint32_t> name_owner_pid(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  uint32_t pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

// With a display a prompter can open, and it would wait for a user who never comes. This suite
// runs in a keyring session of its own under Xvfb (see tests/credential_store.cmake).
TEST(CredentialStoreLockedDisplay, StartupReadNeverPrompts) {
  if (getenv("MIREVO_TEST_LOCK_KEYRING") == nullptr || getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "needs MIREVO_TEST_LOCK_KEYRING=1 and a display";
  }
  ASSERT_TRUE(write_stored_credential("locked away"));
  lock_default_collection();

  // The start-up read runs on its own thread, so a read blocked on a prompt cannot hang the test;
  // the test waits for it at most 10 seconds.
  auto read = std::async(std::launch::async, load_credential_at_startup);
  const bool returned = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The prompter check is made whether or not the read returned.
  for (const char* name : kPrompterNames) {
    auto prompter = name_owner_pid(bus, name);
    EXPECT_EQ(prompter, std::nullopt) << name << " was started: an unlock prompt is open";
    // Closing the prompter dismisses the prompt, so that a blocked read can end.
    if (prompter) kill(static_cast<pid_t>(*prompter), SIGTERM);
  }
  g_object_unref(bus);
  // This is asserted only after any prompter has been killed. On failure the test returns, and the
  // future's destructor then waits for the read, which can end only once the prompt is gone.
  ASSERT_TRUE(returned) << "the start-up read waited on the prompt";
  EXPECT_EQ(read.get(), std::nullopt);
  // The read unlocked nothing.
  EXPECT_EQ(item_count(kService, kUser, /*locked_only=*/true), 1u);
}

}  // namespace
}  // namespace mirevo_web::credential_store
