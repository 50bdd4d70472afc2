// What a page names (events, listeners) costs the shell nothing that stays: a page that uses
// hundreds of thousands of distinct names leaves the shell's memory where the same work on one
// name left it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/gui_harness.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

using mirevo_web::testing::eval;
using mirevo_web::testing::run_gui_test;
using mirevo_web::testing::test_context;
using mirevo_web::testing::wait_for_script;
using Operation = window_shell::testing::Operation;
namespace seam = window_shell::testing;

// `window.__names(prefix, distinct, count, length, payload, relisten)`: `count` emits in
// batches, each named `prefix` and its number (the same number each time unless `distinct`),
// padded to `length` characters, with a payload of `payload` characters (a body beyond its first
// piece is written off the main thread). With `relisten`, as many listens of those names, each
// unlistened at once. Answers true once every call has been answered.
const std::map<std::string, std::string> kPages = {
    {"/index.html", R"(<!doctype html><title>names</title><script>
window.__names = async (prefix, distinct, count, length, payload, relisten) => {
  const name = i => { const n = prefix + (distinct ? i : 0) + '_'; return n + 'x'.repeat(length - n.length); };
  const text = 'p'.repeat(payload);
  const batch = 500;
  for (let i = 0; i < count; i += batch) {
    const calls = [];
    for (let j = i; j < Math.min(count, i + batch); j++) calls.push(window.__SHELL__.event.emit(name(j), text));
    await Promise.all(calls);
  }
  for (let i = 0; relisten && i < count; i += batch) {
    const listens = [];
    for (let j = i; j < Math.min(count, i + batch); j++) listens.push(window.__SHELL__.event.listen(name(j), () => {}));
    await Promise.all((await Promise.all(listens)).map(unlisten => unlisten()));
  }
  return true;
};
</script>)"},
};

// This process's resident memory: the shell's own, the pages live in web processes of their own.
size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

struct Names {
  const char* prefix;
  int count, length, payload;
  bool relisten;
};

void name_from_page(const WebviewRef& page, const std::string& prefix, bool distinct,
                    const Names& names) {
  eval(page, "window.__named = undefined; window.__names(" + json_write(Json(prefix)) + ", " +
                 (distinct ? "true" : "false") + ", " + std::to_string(names.count) + ", " +
                 std::to_string(names.length) + ", " + std::to_string(names.payload) + ", " +
                 (names.relisten ? "true" : "false") +
                 ").then(v => window.__named = v, e => window.__named = String(e)); 0");
  ASSERT_TRUE(wait_for_script(page, "window.__named ?? null", "true", 120000))
      << prefix << ": " << eval(page, "window.__named ?? null");
}

// Under 200,000 distinct names: small events under short names; under long names, with each
// name listened to and unlistened; large events (written off the main thread, where the test
// seams count them) under very long names. Each set ran on one name first, which sets the
// baseline. The seams are not armed meanwhile, so they keep nothing; armed afterwards, they
// count.
TEST(PageNames, DistinctNamesLeaveTheShellsMemoryFlat) {
  run_gui_test(AppBuilder(), test_context(kPages, {"plugin:event|emit"}), [](const AppHandle& app) {
    WindowOptions options;
    options.label = "main";
    auto page =
        build_webview_window(app, options, WebviewOptions{"", WebviewUrl::app("index.html")});
    ASSERT_TRUE(page);
    ASSERT_TRUE(wait_for_script(*page, "typeof window.__names", "\"function\""));
    constexpr int kLarge = 96 << 10;
    const std::vector<Names> sets = {
        {"short-", 100000, 24, 1, false},
        {"long-", 6000, 8000, 1, true},
        {"large-", 500, kLarge, 20 << 10, false},
    };
    for (const Names& names : sets) name_from_page(*page, names.prefix, false, names);
    const size_t baseline = resident_kib();
    for (const Names& names : sets) name_from_page(*page, names.prefix, true, names);
    const size_t after = resident_kib();
    EXPECT_LT(after, baseline + (32 << 10))
        << "resident KiB: " << baseline << " after the sets on one name, " << after
        << " after the distinct names";

    auto padded = [](std::string name) { return name + std::string(kLarge - name.size(), 'x'); };
    EXPECT_EQ(seam::operation_count(Operation::EventWrite, padded("large-1_")), 0u);
    seam::reset_operation_counts();
    name_from_page(*page, "armed-", true, {"", 1, kLarge, 20 << 10, false});
    EXPECT_TRUE(mirevo_test::wait_for(
        [&] { return seam::operation_count(Operation::EventWrite, padded("armed-0_")) == 1; }));
  });
}

}  // namespace
}  // namespace mirevo_web::window_shell
