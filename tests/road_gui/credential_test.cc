// The credential commands of the real application against the real keyring, called from the
// demo UI page, and the promise that neither the credential nor the shell token is ever printed
// or logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "credential_store/credential_store.h"
#include "road_gui/road_app.h"
#include "support/common.h"
#include "support/foreign_credential.h"

namespace mirevo_web::testing {
namespace {
namespace fs = std::filesystem;
using window_shell::AppHandle;
using window_shell::WebviewRef;

// The newest entry of the demo UI's result log: "name | kind | text".
std::string newest_log_entry(const WebviewRef& page) {
  // The first li in #log is read as the newest. Name, the third child's class (the kind) and its
  // text are joined. An empty log, or a failed eval, gives "".
  return eval_text(page,
                   "(() => { const li = document.querySelector('#log li'); return li ? "
                   "[li.querySelector('.name').textContent, li.children[2].className, "
                   "li.children[2].textContent].join(' | ') : ''; })()")
      .value_or("");
}

// Clicks a demo UI button and waits for the entry that its command logs.
std::string click_and_wait(const WebviewRef& page, const std::string& action,
                           const std::string& logged_name) {
  // The log is emptied before the click, so an entry found afterwards belongs to this click and
  // not to an earlier call with the same name.
  eval(page,
       "document.getElementById('log').replaceChildren(); document.querySelector("
       "'button[data-action=" +
           action + "]').click(); 0");
  std::string entry;
  // The wait's result is ignored: on timeout the last entry read is returned, and the caller's
  // EXPECT shows what was there instead.
  wait_for([&] {
    entry = newest_log_entry(page);
    // Matching name + " | " keeps a name from matching a longer name that starts with it.
    return entry.starts_with(logged_name + " | ");
  });
  return entry;
}

void set_input(const WebviewRef& page, const std::string& id, const std::string& text) {
  // js_text turns both the id and the text into script literals, so quotes and blanks in the text
  // reach the input intact.
  eval(page, "document.getElementById(" + js_text(id) + ").value = " + js_text(text) + "; 0");
}

// The credential the demo server holds, set from its own page (same origin, JSON body).
std::string set_server_credential(const WebviewRef& page, const std::string& text) {
  // The server's input and button differ from the store's, and the server logs under a spaced
  // name.
  set_input(page, "server-credential-input", text);
  return click_and_wait(page, "set-server-credential", "set server credential");
}

std::optional<std::string> stored() {
  // Reads the keyring directly, not through the app. A read error fails the test and is reported
  // as nothing stored.
  auto read = credential_store::read_stored_credential();
  EXPECT_TRUE(read) << (read ? "" : read.error());
  return read ? *read : std::nullopt;
}

TEST(Credentials, StoreWithSpacesThenLoadGivesTheSameText) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    // Leading and trailing spaces are kept through store, load and the keyring; only sync trims.
    set_input(page, "credential-input", "  with spaces  ");
    EXPECT_EQ(click_and_wait(page, "store-credential", "store_credential"),
              "store_credential | ok | null");
    EXPECT_EQ(click_and_wait(page, "load-credential", "load_credential"),
              "load_credential | ok | \"  with spaces  \"");
    EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer("  with spaces  "));
    EXPECT_EQ(stored(), "  with spaces  ");
  });
}

TEST(Credentials, ClearThenLoadGivesNullAndTwoClearsBothAnswerNull) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    EXPECT_EQ(page_invoke(page, "store_credential", "{credential: 'to be cleared'}"),
              ok_answer(nullptr));
    EXPECT_EQ(click_and_wait(page, "clear-credential", "clear_credential"),
              "clear_credential | ok | null");
    EXPECT_EQ(click_and_wait(page, "load-credential", "load_credential"),
              "load_credential | ok | null");
    // Clearing an empty entry still answers ok null, and so does a load of nothing.
    EXPECT_EQ(page_invoke(page, "clear_credential"), ok_answer(nullptr));
    EXPECT_EQ(page_invoke(page, "clear_credential"), ok_answer(nullptr));
    EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer(nullptr));
    EXPECT_EQ(stored(), std::nullopt);
  });
}

TEST(Credentials, AStoreWithoutATextCredentialIsRefusedAndTheEntryStays) {
  CredentialEntryLock entry;
  // The entry is filled before the app starts, so a refused store can be seen to leave it alone.
  ASSERT_TRUE(credential_store::write_stored_credential("kept"));
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    // Every argument error starts with this prefix. The missing key is matched in full, while for
    // the wrong types only the start is matched.
    const std::string outer = "invalid args `credential` for command `store_credential`: ";
    EXPECT_EQ(page_invoke(page, "store_credential", "{}"),
              err_answer(outer + "command store_credential missing required key credential"));
    for (const char* wrong : {"{credential: null}", "{credential: 3}"}) {
      std::string answer = page_invoke(page, "store_credential", wrong);
      // Parsed without exceptions, so a non-JSON answer fails the next ASSERT with the answer
      // shown.
      Json parsed = Json::parse(answer, nullptr, false);
      ASSERT_TRUE(parsed.is_object() && parsed.contains("err")) << answer;
      EXPECT_TRUE(parsed["err"].get<std::string>().starts_with(outer + "invalid type: ")) << answer;
    }
    EXPECT_EQ(stored(), "kept");
  });
}

TEST(Credentials, AnEmptyTextIsHandedToTheStore) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    std::string answer = page_invoke(page, "store_credential", "{credential: ''}");
    // The keyring may accept or refuse an empty secret, so both outcomes are allowed. If accepted,
    // it must load back as "", not as null.
    if (answer == ok_answer(nullptr)) {
      // Stored as given: an empty text, which is not the same as nothing stored.
      EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer(""));
      EXPECT_EQ(stored(), "");
    } else {
      // If refused, the store's write-failure error must be what the page gets.
      EXPECT_TRUE(answer.starts_with("{\"err\":\"写入 keychain 失败: ")) << answer;
    }
  });
}

TEST(Credentials, SyncStoresTheServersCredentialTrimmed) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    // The server holds the text with its blanks.
    EXPECT_EQ(set_server_credential(page, "  held by the server  "),
              "set server credential | ok | server holds a credential");
    EXPECT_EQ(click_and_wait(page, "sync-credential", "sync_credential"),
              "sync_credential | ok | true");
    // Sync answers true and stores the server's credential trimmed, and load then gives the
    // trimmed text.
    EXPECT_EQ(stored(), "held by the server");
    EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer("held by the server"));
  });
}

TEST(Credentials, AnEmptyServerCredentialMakesSyncClearTheEntry) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    EXPECT_EQ(page_invoke(page, "store_credential", "{credential: 'stored before'}"),
              ok_answer(nullptr));
    EXPECT_EQ(set_server_credential(page, ""),
              "set server credential | ok | server holds no credential");
    // An empty server credential makes sync answer false and clear what was stored.
    EXPECT_EQ(page_invoke(page, "sync_credential"), ok_answer(false));
    EXPECT_EQ(stored(), std::nullopt);
    // Blank counts as empty too, and nothing stored stays nothing stored.
    EXPECT_EQ(set_server_credential(page, "   "),
              "set server credential | ok | server holds no credential");
    EXPECT_EQ(page_invoke(page, "sync_credential"), ok_answer(false));
    EXPECT_EQ(stored(), std::nullopt);
  });
}

TEST(Credentials, SyncBeforeAnyStartAnswersServerNotReady) {
  CredentialEntryLock entry;
  ASSERT_TRUE(credential_store::write_stored_credential("kept"));
  // With this fixture the server never starts, so the page ends on the start page's error.
  RoadInstall road = prepare_road(fixture_payload("unpack-fails"));
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_start_page_error(page));
    // Sync fails with the not-ready error, and the stored entry is untouched.
    EXPECT_EQ(page_invoke(page, "sync_credential"), err_answer("server 尚未就绪"));
    EXPECT_EQ(stored(), "kept") << "a failed sync leaves the entry alone";
  });
  // The app still exits with code 0.
  EXPECT_EQ(code, 0);
}

TEST(Credentials, ARetryHandsTheStoredCredentialToTheNextServer) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    pid_t first = own_servers().at(0);
    // The first server started before anything was stored, so it had no credential variable.
    EXPECT_EQ(process_env(first, "MIREVO_WEB_DESKTOP_CREDENTIAL"), std::nullopt);
    EXPECT_EQ(page_invoke(page, "store_credential", "{credential: '  for the next server  '}"),
              ok_answer(nullptr));
    mark_document(page);
    // Clicking retry replaces the server; the old process must end before the new one is looked
    // for.
    eval(page, "document.querySelector('button[data-action=retry]').click(); 0");
    ASSERT_TRUE(wait_gone(first, 15000));
    pid_t next = 0;
    // Wait until exactly one server runs and it is not the first.
    ASSERT_TRUE(wait_for([&] {
      auto servers = own_servers();
      if (servers.size() != 1 || servers[0] == first) return false;
      next = servers[0];
      return true;
    }));
    // As stored, blanks included.
    EXPECT_EQ(process_env(next, "MIREVO_WEB_DESKTOP_CREDENTIAL"), "  for the next server  ");
    ASSERT_TRUE(wait_for_fresh_demo_ui(page, road.first_port));
    // The new server starts out holding it, so a sync hands it back trimmed.
    EXPECT_EQ(page_invoke(page, "sync_credential"), ok_answer(true));
    EXPECT_EQ(stored(), "for the next server");
  });
}

// A stored credential of blanks and a tab counts as none for the server's environment, but the
// entry itself is left as stored.
TEST(Credentials, ABlankStoredCredentialGivesTheServerNoVariable) {
  CredentialEntryLock entry;
  ASSERT_TRUE(credential_store::write_stored_credential(" \t "));
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef&) {
    auto servers = own_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(process_env(servers[0], "MIREVO_WEB_DESKTOP_CREDENTIAL"), std::nullopt);
    EXPECT_EQ(stored(), " \t ") << "the blank entry itself stays";
  });
}

TEST(Credentials, ASyncDuringAStartWaitsForItAndTalksToTheNewServer) {
  // Three seconds to readiness; the fixture answers every request with a page, not JSON.
  RoadInstall road = prepare_road(fixture_payload("slow-ready"));
  // The sync is dispatched as soon as a server process exists, while its start is still under way.
  int code = run_real_app(road, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for([] { return !own_servers().empty(); }));
    auto call = dispatch_direct(app, "sync_credential");
    auto answer = call->wait();
    // The fixture's page, so it waited for the start: without waiting there was no port yet to
    // ask ("server 尚未就绪"), and nothing listened on it before the start ended.
    EXPECT_EQ(direct_answer_text(answer), "err 凭据端点响应不是 JSON");
    // After that, the host page still reaches the server's URL.
    EXPECT_TRUE(wait_for_url(host_page(app), server_url(road.first_port)));
  });
  EXPECT_EQ(code, 0);
}

TEST(Credentials, ASyncAfterTheServerDiedAnswersNotReady) {
  CredentialEntryLock entry;
  ASSERT_TRUE(credential_store::write_stored_credential("kept"));
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    pid_t server = own_servers().at(0);
    // SIGKILL gives the server no chance to shut down; the shell must notice the exit on its own.
    kill(server, SIGKILL);
    ASSERT_TRUE(wait_gone(server));
    // The shell notices the end, empties the supervisor and goes back to the start page.
    auto shown = wait_for_start_page_error(page, 20000, 20000);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->first, "本地服务器已退出");
    // After the exit, sync answers not-ready instead of trying the dead server's port.
    EXPECT_EQ(page_invoke(page, "sync_credential"), err_answer("server 尚未就绪"));
    EXPECT_EQ(stored(), "kept");
  });
}

TEST(Credentials, ASyncToAServerThatNoLongerListensAnswersCannotConnect) {
  CredentialEntryLock entry;
  ASSERT_TRUE(credential_store::write_stored_credential("kept"));
  // The process of this fixture lives on after it stops listening, so the shell still holds a port
  // to try.
  RoadInstall road = prepare_road(fixture_payload("lingering-server"));
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    ASSERT_TRUE(wait_for_script(page, "document.title", "\"lingering server\""));
    EXPECT_TRUE(http_get_status(road.first_port, "/stop-listening"));
    // Wait until connecting is refused, then sync must answer the cannot-connect error and leave
    // the entry alone.
    ASSERT_TRUE(wait_for([&] { return connection_refused(road.first_port); }));
    EXPECT_EQ(page_invoke(page, "sync_credential"), err_answer("无法连接本地 server"));
    EXPECT_EQ(stored(), "kept");
  });
  EXPECT_EQ(code, 0);
}

TEST(Credentials, AStoreReplacesAnItemThatAnotherProgramStoredUnderTheSameNames) {
  CredentialEntryLock entry;
  // Two items already sit under the app's names, one with an extra attribute.
  secret_tool_store("from an earlier edition");
  secret_tool_store("with more attributes", "edition 1");
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    EXPECT_EQ(page_invoke(page, "store_credential", "{credential: 'from the page'}"),
              ok_answer(nullptr));
    EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer("from the page"));
    EXPECT_EQ(credential_store::load_credential_at_startup(), "from the page");
    // After a store, exactly one item remains under these names, and the startup read sees the
    // page's text.
    EXPECT_EQ(item_count("mirevo-web-desktop", "desktop-credential"), 1u);
  });
}

// What the server could not receive in its environment: too long, or cut short at a NUL.
struct StoreRefusalCase {
  // name labels the case; credential_js is script source placed as the credential value; refusal
  // is the exact error text.
  const char* name;
  const char* credential_js;
  const char* refusal;
};

// Only the name is printed when a case is shown in test output.
void PrintTo(const StoreRefusalCase& c, std::ostream* out) { *out << c.name; }

class StoreRefusal : public ::testing::TestWithParam<StoreRefusalCase> {};

// Both refusals happen before the keyring is written, so load and the direct read still see
// "kept".
TEST_P(StoreRefusal, IsAnsweredAndTheEntryStays) {
  const StoreRefusalCase& c = GetParam();
  CredentialEntryLock entry;
  ASSERT_TRUE(credential_store::write_stored_credential("kept"));
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    EXPECT_EQ(
        page_invoke(page, "store_credential", std::string("{credential: ") + c.credential_js + "}"),
        err_answer(c.refusal));
    EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer("kept"));
    EXPECT_EQ(stored(), "kept");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreRefusal,
    ::testing::Values(StoreRefusalCase{"too_long_for_the_environment", "'k'.repeat(32769)",
                                       "凭据过长（32769 字节，上限 32768 字节）"},
                      StoreRefusalCase{"holding_a_nul", "'a\\u0000b\\nc'",
                                       "凭据含有 NUL 字符（第 2 字节）"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stored by another program or an earlier edition: too long, every start would fail with
// "Argument list too long"; holding a NUL, the server would get the text before it.
struct LeftOutCase {
  // stored is the raw keyring text; line is the exact message expected on standard error;
  // secret_part is a piece of stored that must not appear there.
  const char* name;
  std::string stored;
  std::string line;
  std::string secret_part;  // never printed
};

void PrintTo(const LeftOutCase& c, std::ostream* out) { *out << c.name; }

class StoredCredentialLeftOut : public ::testing::TestWithParam<LeftOutCase> {};

TEST_P(StoredCredentialLeftOut, TheStartGoesOnWithoutItAndSaysSoOnce) {
  const LeftOutCase& c = GetParam();
  CredentialEntryLock entry;
  // The entry is written by another client under the app's own service and account names, so the
  // app reads it at startup.
  foreign_store("mirevo-web-desktop", "desktop-credential", "another client", c.stored);
  RoadInstall road = prepare_road();
  std::string printed;
  {
    // Everything printed during the app's whole run is captured, so the message's count covers the
    // entire start.
    StderrCapture capture;
    with_demo_ui(road, [&](const WebviewRef&) {
      auto servers = own_servers();
      ASSERT_EQ(servers.size(), 1u);
      EXPECT_EQ(process_env(servers[0], "MIREVO_WEB_DESKTOP_CREDENTIAL"), std::nullopt);
    });
    printed = capture.text();
  }
  // The line must appear, and searching again from one past its start must find no second copy.
  size_t first = printed.find(c.line);
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find(c.line, first + 1), std::string::npos) << "printed more than once";
  EXPECT_EQ(printed.find(c.secret_part), std::string::npos) << "the credential was printed";
}

using namespace std::string_literals;

// 200 KiB is far over the limit. The s suffix makes a std::string that keeps the NUL and the tail;
// a plain literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredCredentialLeftOut,
    ::testing::Values(LeftOutCase{"too_long", std::string(200 * 1024, 'k'),
                                  "[desktop] 已保存的凭据过长，未传给本地服务器\n",
                                  std::string(64, 'k')},
                      LeftOutCase{"holding_a_nul", "nul-secret-4d2\0tail\n"s,
                                  "[desktop] 已保存的凭据含有 NUL 字符，未传给本地服务器\n",
                                  "nul-secret-4d2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Credentials, AStoredSecretThatIsNotUtf8ReachesNeitherPageNorServer) {
  CredentialEntryLock entry;
  // These bytes are not valid UTF-8, so the server gets no variable and load answers the keyring
  // read error.
  secret_tool_store("raw \xff\xfe bytes");
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    auto servers = own_servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(process_env(servers[0], "MIREVO_WEB_DESKTOP_CREDENTIAL"), std::nullopt);
    std::string answer = page_invoke(page, "load_credential");
    EXPECT_TRUE(answer.starts_with("{\"err\":\"读取 keychain 失败: ")) << answer;
  });
}

// A server that answers the plain Node.js way, chunked.
RoadInstall prepare_plain_node_road(const std::string& credential, int repeat = 1) {
  RoadInstall road = prepare_road(fixture_payload("plain-node-credential"));
  // The variables are set after prepare_road but before run_real_app, so the fixture server
  // inherits them; callers unset them afterwards.
  setenv("FIXTURE_CREDENTIAL", credential.c_str(), 1);
  setenv("FIXTURE_CREDENTIAL_REPEAT", std::to_string(repeat).c_str(), 1);
  return road;
}

// The page of the server on `port`, its first heading `heading`.
bool wait_for_heading(const WebviewRef& page, uint16_t port, const std::string& heading) {
  // The URL alone could match before the page loads, so the heading is waited for as well.
  return wait_for_url(page, server_url(port)) &&
         wait_for_script(page, "document.querySelector('h1')?.textContent ?? null",
                         js_text(heading));
}

TEST(Credentials, ASyncReadsAPlainNodeServersChunkedReply) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_plain_node_road("  from plain node  ");
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_heading(page, road.first_port, "plain product"));
    // A chunked reply is still read whole, and the credential is stored trimmed.
    EXPECT_EQ(page_invoke(page, "sync_credential"), ok_answer(true));
    EXPECT_EQ(stored(), "from plain node");
  });
  unsetenv("FIXTURE_CREDENTIAL");
  unsetenv("FIXTURE_CREDENTIAL_REPEAT");
  EXPECT_EQ(code, 0);
}

// A server's credential that the next server could not receive is refused like a stored one.
struct SyncRefusalCase {
  // payload chooses the fixture; env is set before the app starts and removed after; heading shows
  // that fixture's page is up.
  const char* name;
  const char* payload;
  std::vector<std::pair<std::string, std::string>> env;
  const char* heading;  // of the server's page
  const char* refusal;
};

void PrintTo(const SyncRefusalCase& c, std::ostream* out) { *out << c.name; }

class SyncRefusal : public ::testing::TestWithParam<SyncRefusalCase> {};

TEST_P(SyncRefusal, IsAnsweredAndTheEntryStays) {
  const SyncRefusalCase& c = GetParam();
  CredentialEntryLock entry;
  ASSERT_TRUE(credential_store::write_stored_credential("kept"));
  RoadInstall road = prepare_road(fixture_payload(c.payload));
  // Set before run_real_app, so the fixture server inherits these variables.
  for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_heading(page, road.first_port, c.heading));
    EXPECT_EQ(page_invoke(page, "sync_credential"), err_answer(c.refusal));
    EXPECT_EQ(stored(), "kept");
  });
  for (const auto& [name, value] : c.env) unsetenv(name.c_str());
  EXPECT_EQ(code, 0);
}

// 40000 repeats of "k" exceed the 32768 limit; the "nul" reply puts a NUL at the 2nd byte.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncRefusal,
    ::testing::Values(SyncRefusalCase{"too_long",
                                      "plain-node-credential",
                                      {{"FIXTURE_CREDENTIAL", "k"},
                                       {"FIXTURE_CREDENTIAL_REPEAT", "40000"}},
                                      "plain product",
                                      "凭据过长（40000 字节，上限 32768 字节）"},
                      SyncRefusalCase{"holding_a_nul",
                                      "credential-endpoint",
                                      {{"FIXTURE_CREDENTIAL_REPLY", "nul"}},
                                      "credential endpoint",
                                      "凭据含有 NUL 字符（第 2 字节）"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that holds its replies open keeps at most four syncs, and so four worker threads;
// one more is refused at once, and the other commands are answered meanwhile.
TEST(Credentials, SyncsBeyondAFewAreRefusedWhileTheOthersAreAnswered) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_road(fixture_payload("credential-endpoint"));
  const fs::path markers = road.install.root / "markers";
  fs::create_directories(markers);
  // The fixture writes into this directory a file named held, holding how many replies it is
  // holding open.
  setenv("MIREVO_ROAD_MARKER_DIR", markers.c_str(), 1);
  setenv("FIXTURE_CREDENTIAL_REPLY", "held", 1);
  auto held = [&] { return mirevo_test::read_file(markers / "held"); };
  int code = run_real_app(road, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_heading(host_page(app), road.first_port, "credential endpoint"));
    std::vector<std::shared_ptr<DirectCall>> syncs;
    // Four syncs are dispatched without waiting; each one occupies a slot until its reply is
    // released.
    for (int i = 0; i < 4; ++i) syncs.push_back(dispatch_direct(app, "sync_credential"));
    // Wait until all four have reached the server and are held there.
    ASSERT_TRUE(wait_for([&] { return held() == "4"; })) << "held: " << held();
    // A fifth sync is refused at once with the limit error instead of queueing.
    EXPECT_EQ(direct_answer_text(dispatch_direct(app, "sync_credential")->wait()),
              "err 同时进行的凭据同步过多（上限 4 个）");
    // Another command is still answered while the four syncs wait.
    EXPECT_EQ(direct_answer_text(dispatch_direct(app, "load_credential")->wait()), "ok null");
    // None of the held syncs finished before that answer came back.
    EXPECT_EQ(held(), "4") << "a held sync ended before the others were answered";
    // Releasing lets all four finish with true.
    EXPECT_TRUE(http_get_status(road.first_port, "/release"));
    for (auto& sync : syncs) EXPECT_EQ(direct_answer_text(sync->wait()), "ok true");
    // Their slots are free again.
    auto next = dispatch_direct(app, "sync_credential");
    // A new sync is accepted and held, so the four slots were given back.
    ASSERT_TRUE(wait_for([&] { return held() == "1"; })) << "held: " << held();
    EXPECT_TRUE(http_get_status(road.first_port, "/release"));
    EXPECT_EQ(direct_answer_text(next->wait()), "ok true");
    // The last sync stored the text the fixture hands out after a release.
    EXPECT_EQ(stored(), "released");
  });
  unsetenv("FIXTURE_CREDENTIAL_REPLY");
  unsetenv("MIREVO_ROAD_MARKER_DIR");
  EXPECT_EQ(code, 0);
}

// A missing file gives an empty string.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Credentials, NeitherTheCredentialNorTheTokenIsPrintedOrLogged) {
  CredentialEntryLock entry;
  RoadInstall road = prepare_road();
  // The token and the two secrets are distinctive texts, so finding any of them in output can only
  // mean it leaked.
  const std::string token = "5f0c2a9e81d34b67a0c9e2f4d6b8a1c3e5f7092b4d6f8a0c2e4a6b8d0f1e3c5a";
  const std::string stored_secret = "road-secret 7f3a9c stored by the page";
  const std::string server_secret = "server-secret-e41b07";
  fs::path tmp = road.install.root / "tmp";
  fs::create_directories(tmp);
  // Set before the app starts: the server gets the token, the relay log is switched on, and its
  // file lands in the install's tmp directory.
  setenv("MIREVO_WEB_SHELL_TOKEN", token.c_str(), 1);
  setenv("MIREVO_WEB_PANE_RELAY_DEBUG", "1", 1);
  setenv("TMPDIR", tmp.c_str(), 1);

  std::string printed;
  {
    StderrCapture capture;
    with_demo_ui(road, [&](const WebviewRef& page) {
      // The server really did receive the token, so its absence from the output below is
      // meaningful.
      EXPECT_EQ(process_env(own_servers().at(0), "MIREVO_WEB_SHELL_TOKEN"), token);
      EXPECT_EQ(
          page_invoke(page, "store_credential", "{credential: " + js_text(stored_secret) + "}"),
          ok_answer(nullptr));
      EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer(stored_secret));

      // A restart with the credential stored: it goes into the next server's environment.
      pid_t first = own_servers().at(0);
      // A retry with a credential stored puts that credential into the next server's environment,
      // another place it could leak from.
      mark_document(page);
      eval(page, "document.querySelector('button[data-action=retry]').click(); 0");
      ASSERT_TRUE(wait_gone(first, 15000));
      ASSERT_TRUE(wait_for_fresh_demo_ui(page, road.first_port));
      ASSERT_TRUE(wait_for([] { return own_servers().size() == 1; }));
      EXPECT_EQ(process_env(own_servers().at(0), "MIREVO_WEB_DESKTOP_CREDENTIAL"), stored_secret);

      // Relay envelopes both ways through a pane while the credential is stored.
      EXPECT_EQ(click_and_wait(page, "open-pane", "pane_relay_bind"),
                "pane_relay_bind | ok | null");
      // The pane's label and its host window name the pane's page, so its status text can be
      // waited for.
      WebviewRef pane{page.app, "pane-demo", "main"};
      ASSERT_TRUE(wait_for_script(pane, "document.getElementById('status')?.textContent ?? null",
                                  "\"listening for the host page\""));
      EXPECT_EQ(click_and_wait(page, "send-to-pane", "pane_relay_to_guest"),
                "pane_relay_to_guest | ok | null");
      EXPECT_TRUE(
          wait_for_script(page, "document.querySelectorAll('#pane-messages li').length", "1"));

      // The sync sends the token and receives the server's credential.
      EXPECT_EQ(set_server_credential(page, server_secret),
                "set server credential | ok | server holds a credential");
      // The sync receives the server's secret. Load and clear then pass it through the page once
      // more before the checks.
      EXPECT_EQ(page_invoke(page, "sync_credential"), ok_answer(true));
      EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer(server_secret));
      EXPECT_EQ(page_invoke(page, "clear_credential"), ok_answer(nullptr));
    });
    printed = capture.text();
  }
  unsetenv("MIREVO_WEB_SHELL_TOKEN");
  unsetenv("MIREVO_WEB_PANE_RELAY_DEBUG");

  // The relay log is read after the app has ended.
  std::string relay_log = read_whole(tmp / "mirevo-web-pane-relay.log");
  // Both were really written to, so their silence about the secrets means something.
  EXPECT_NE(printed.find("[desktop] "), std::string::npos) << printed;
  // The relay log named the pane, so it recorded the envelopes.
  EXPECT_NE(relay_log.find("pane-demo"), std::string::npos) << relay_log;
  // Each secret is searched in both outputs.
  for (const std::string& secret : {token, stored_secret, server_secret}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " on standard error";
    EXPECT_EQ(relay_log.find(secret), std::string::npos) << secret << " in the relay log";
  }
}

}  // namespace
}  // namespace mirevo_web::testing
