// The embedded start page in the real host page: its two states, the events that switch them,
// its buttons, and the content security policy it is served under.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/eprint.h"
#include "base/json.h"
#include "main/failure_report.h"
#include "pages_gui/pages_support.h"
#include "support/common.h"
#include "support/gui_harness.h"
#include "window_shell/events.h"
#include "window_shell/window.h"

namespace mirevo_web::testing {
namespace {

using namespace window_shell;

const std::string kConfiguredPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost";

// "'sha256-<base64>'" of the start page's script as it is in the source tree.
std::string app_js_hash_source() {
  std::ifstream in(std::string(MIREVO_SOURCE_DIR) + "/frontend/app.js", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::string bytes = content.str();
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string source = "'sha256-" + std::string(encoded) + "'";
  g_free(encoded);
  return source;
}

std::string text_of(const WebviewRef& page, const std::string& id) {
  return eval(page, "document.getElementById('" + id + "').textContent");
}

// Waits until the error box's title reads `title`.
bool wait_for_error_title(const WebviewRef& page, const std::string& title,
                          int timeout_ms = 10000) {
  return wait_for_script(page, "document.getElementById('err-title').textContent", js_text(title),
                         timeout_ms);
}

Status send_startup_error(const AppHandle& app, const std::string& title,
                          const std::string& detail) {
  return emit(app, "startup-error", Json{{"title", title}, {"detail", detail}});
}

// Until the page's script has subscribed to "startup-error".
bool wait_until_listening(const WebviewRef& page) {
  return wait_until([&] { return page_listens(page, "startup-error"); });
}

// The number of start-up runs that the gated fixture's unpacker has begun.
int gated_runs(const Install& install) {
  return std::atoi(mirevo_test::read_file(install.payload() / "runs").c_str());
}

// [retry disabled, quit disabled, loading shown, error shown]
std::string state_of(const WebviewRef& page) {
  return eval(page,
              "JSON.stringify([document.getElementById('btn-retry').disabled, "
              "document.getElementById('btn-quit').disabled, "
              "getComputedStyle(document.getElementById('loading')).display !== 'none', "
              "getComputedStyle(document.getElementById('error')).display !== 'none'])");
}

// The dark theme as computed in the error state, one row per selector and property.
void expect_styles(const WebviewRef& page) {
  struct Row {
    const char* selector;
    const char* property;
    const char* value;
  };
  const std::vector<Row> rows = {
      {":root", "color-scheme", "dark"},
      {"html", "margin-top", "0px"},
      {"body", "margin-left", "0px"},
      {"body", "height", "800px"},
      {"body", "font-size", "14px"},
      {"body", "line-height", "21px"},
      {"body", "font-family", "-apple-system, \"Segoe UI\", system-ui, sans-serif"},
      {".wrap", "display", "flex"},
      {".wrap", "flex-direction", "column"},
      {".wrap", "align-items", "center"},
      {".wrap", "justify-content", "center"},
      {".wrap", "row-gap", "18px"},
      {".wrap", "padding-top", "24px"},
      {".wrap", "box-sizing", "border-box"},
      {".wrap", "height", "800px"},
      {".spinner", "border-top-left-radius", "50%"},
      {".spinner", "border-top-width", "3px"},
      {".spinner", "border-bottom-style", "solid"},
      {".spinner", "animation-name", "spin"},
      {".title", "font-weight", "600"},
      {".title", "letter-spacing", "0.28px"},
      {".hint", "font-size", "12px"},
      {"#error", "display", "block"},
      {"#error", "max-width", "620px"},
      {"#error", "width", "620px"},
      {".err-title", "font-weight", "600"},
      {".err-title", "font-size", "15px"},
      {".err-title", "margin-bottom", "10px"},
      {".err-detail", "white-space", "pre-wrap"},
      {".err-detail", "word-break", "break-word"},
      {".err-detail", "background-color", "rgb(20, 20, 23)"},
      {".err-detail", "border-top", "1px solid rgb(38, 38, 43)"},
      {".err-detail", "border-top-right-radius", "6px"},
      {".err-detail", "padding-left", "12px"},
      {".err-detail", "font-size", "12px"},
      {".err-detail", "line-height", "19.200001px"},
      {".err-detail", "font-family", "ui-monospace, SFMono-Regular, Menlo, monospace"},
      {".err-detail", "color", "rgb(201, 201, 207)"},
      {".err-detail", "max-height", "320px"},
      {".err-detail", "overflow-y", "auto"},
      {".actions", "display", "flex"},
      {".actions", "flex-direction", "row"},
      {".actions", "column-gap", "10px"},
      {".actions", "margin-top", "16px"},
      {"#btn-quit", "padding", "7px 16px"},
      {"#btn-quit", "border-bottom-left-radius", "6px"},
      {"#btn-quit", "cursor", "pointer"},
      {"#btn-quit", "border-top", "1px solid rgb(51, 51, 58)"},
      {"#btn-quit", "background-color", "rgb(28, 28, 32)"},
      {"#btn-quit", "color", "rgb(230, 230, 230)"},
      {"#btn-quit", "font-size", "14px"},
      {"#btn-retry", "border-left-color", "rgb(59, 91, 219)"},
      {"#btn-retry", "color", "rgb(255, 255, 255)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(eval(page, std::string("getComputedStyle(document.querySelector('") + row.selector +
                             "')).getPropertyValue('" + row.property + "')"),
              json_write(Json(row.value)))
        << row.selector << " " << row.property;
  }
  // A disabled button: faded, default cursor, no filter.
  EXPECT_EQ(eval(page,
                 "(b => { b.disabled = true; const s = getComputedStyle(b); "
                 "const v = [s.opacity, s.cursor, s.filter].join(' '); b.disabled = false; "
                 "return v; })(document.getElementById('btn-quit'))"),
            "\"0.5 default none\"");
}

TEST(StartPage, LoadingThenTheErrorsItIsSent) {
  Install install = make_install(fixture_payload("unpack-waits"));
  use_install_environment(install, HostingMode::Native);
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    WebviewRef page = host_webview(app, HostingMode::Native);

    // Structure and texts of the loading state.
    EXPECT_EQ(eval(page, "document.documentElement.lang"), "\"zh\"");
    EXPECT_EQ(eval(page, "document.title"), "\"mirevo-web\"");
    EXPECT_EQ(eval(page, "document.characterSet"), "\"UTF-8\"");
    EXPECT_EQ(eval(page,
                   "document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]')"
                   ".content"),
              js_text(kConfiguredPolicy));
    EXPECT_EQ(eval(page,
                   "JSON.stringify([...document.scripts].map(s => [s.getAttribute('src'), "
                   "s.defer, s.async, s.type, s.textContent]))"),
              js_text(R"([["app.js",false,false,"",""]])"));
    EXPECT_EQ(eval(page, "document.querySelectorAll('[style], style').length"), "0");
    EXPECT_EQ(eval(page,
                   "JSON.stringify([...document.body.children].map(e => e.tagName + '.' + "
                   "e.className))"),
              js_text(R"(["DIV.wrap","SCRIPT."])"));
    EXPECT_EQ(eval(page,
                   "document.querySelector('#loading').getAttribute('role') + ' ' + "
                   "document.querySelector('#loading').getAttribute('aria-live') + ' ' + "
                   "document.querySelector('#error').getAttribute('role')"),
              "\"status polite alert\"");
    EXPECT_EQ(eval(page, "document.querySelector('#loading .title').textContent"),
              "\"正在启动 mirevo-web…\"");
    EXPECT_EQ(eval(page, "document.querySelector('#loading .hint').textContent"),
              "\"首次启动需初始化本地服务，请稍候\"");
    EXPECT_EQ(state_of(page), js_text("[false,false,true,false]"));
    // The dark theme and the spinner, as computed.
    EXPECT_EQ(eval(page, "getComputedStyle(document.body).backgroundColor"), "\"rgb(11, 11, 12)\"");
    EXPECT_EQ(eval(page, "getComputedStyle(document.body).color"), "\"rgb(230, 230, 230)\"");
    EXPECT_EQ(eval(page, "getComputedStyle(document.getElementById('loading')).display"),
              "\"contents\"");
    EXPECT_EQ(eval(page,
                   "(s => [s.width, s.height, s.borderTopColor, s.borderLeftColor, "
                   "s.animationDuration, s.animationIterationCount, "
                   "s.animationTimingFunction].join(' '))"
                   "(getComputedStyle(document.querySelector('.spinner')))"),
              "\"28px 28px rgb(124, 156, 255) rgb(42, 42, 46) 0.9s infinite linear\"");
    EXPECT_EQ(eval(page, "getComputedStyle(document.querySelector('.hint')).color"),
              "\"rgb(138, 138, 144)\"");
    // The page's first paint: the window turns from the toolkit's grey to the page's dark.
    EXPECT_TRUE(wait_until([&] {
      auto pixel = main_window_pixel(app, 10, 10);
      return pixel && pixel->red == 11 && pixel->green == 11 && pixel->blue == 12;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto loading_png = save_main_window_png(app, "start-page-loading");
    EXPECT_TRUE(loading_png);

    // A start-up error switches the page; markup stays text, line breaks stay.
    ASSERT_TRUE(wait_until_listening(page));
    const std::string title = "无法准备运行时 <i>斜体</i>";
    const std::string detail =
        "随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：<b>runtime.bin</b> & "
        "<img src=x onerror=\"window.__markup=1\">（payload-corrupt）";
    ASSERT_TRUE(send_startup_error(app, title, detail));
    ASSERT_TRUE(wait_for_error_title(page, title));
    EXPECT_EQ(text_of(page, "err-detail"), js_text(detail));
    EXPECT_EQ(state_of(page), js_text("[false,false,false,true]"));
    EXPECT_EQ(eval(page, "document.getElementById('loading').className"), "\"hidden\"");
    EXPECT_EQ(eval(page, "document.getElementById('error').className"), "\"shown\"");
    EXPECT_EQ(eval(page, "document.querySelectorAll('#error i, #error b, #error img').length"),
              "0");
    EXPECT_EQ(eval(page, "window.__markup === undefined"), "true");
    // Three lines (one of them empty) at 12px with line height 1.6, plus 2 x 12px padding.
    EXPECT_EQ(eval(page, "getComputedStyle(document.getElementById('err-detail')).whiteSpace"),
              "\"pre-wrap\"");
    EXPECT_EQ(
        eval(page,
             "Math.round((document.getElementById('err-detail').clientHeight - 24) / 19.2) >= 3"),
        "true")
        << eval(page,
                "(d => [d.clientHeight, getComputedStyle(d).lineHeight, "
                "d.getClientRects()[0].height].join(' '))(document.getElementById('err-detail'))");
    EXPECT_EQ(
        eval(page,
             "JSON.stringify([...document.querySelectorAll('button')].map(b => "
             "[b.id, b.type, b.className, b.textContent]))"),
        js_text(R"([["btn-retry","button","primary","重试"],["btn-quit","button","","退出"]])"));
    EXPECT_EQ(eval(page, "getComputedStyle(document.getElementById('btn-retry')).backgroundColor"),
              "\"rgb(59, 91, 219)\"");
    EXPECT_EQ(eval(page, "getComputedStyle(document.getElementById('err-title')).color"),
              "\"rgb(255, 138, 138)\"");
    expect_styles(page);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto error_png = save_main_window_png(app, "start-page-error");
    EXPECT_TRUE(error_png);

    // A second error replaces both texts.
    ASSERT_TRUE(send_startup_error(app, "本地服务未能就绪", "第二条\n详情"));
    ASSERT_TRUE(wait_for_error_title(page, "本地服务未能就绪"));
    EXPECT_EQ(text_of(page, "err-detail"), js_text("第二条\n详情"));
    EXPECT_EQ(state_of(page), js_text("[false,false,false,true]"));

    // The shell's own presentation: the payload in key order, and the pair on standard error.
    {
      auto heard = std::make_shared<std::string>();
      auto mutex = std::make_shared<std::mutex>();
      uint64_t listener = listen_app(app, "startup-error", [heard, mutex](const std::string& json) {
        std::lock_guard lock(*mutex);
        *heard = json;
      });
      StderrCapture captured;
      present_startup_error(app, "无法启动本地服务", "端口 31415-31434 均被占用\n请关闭占用程序");
      EXPECT_TRUE(captured.wait_for(
          "[desktop] 启动失败: 无法启动本地服务\n端口 31415-31434 均被占用\n请关闭占用程序\n"));
      EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(*mutex);
        return !heard->empty();
      }));
      std::lock_guard lock(*mutex);
      EXPECT_EQ(
          *heard,
          R"({"detail":"端口 31415-31434 均被占用\n请关闭占用程序","title":"无法启动本地服务"})");
      unlisten_app(app, listener);
    }
    ASSERT_TRUE(wait_for_error_title(page, "无法启动本地服务"));
    EXPECT_EQ(text_of(page, "err-detail"), js_text("端口 31415-31434 均被占用\n请关闭占用程序"));

    // A long word is broken inside the box, and a tall detail scrolls inside it.
    std::string tall(300, 'w');
    for (int line = 0; line < 40; ++line) tall += "\n第 " + std::to_string(line) + " 行";
    ASSERT_TRUE(send_startup_error(app, "很长的详情", tall));
    ASSERT_TRUE(wait_for_error_title(page, "很长的详情"));
    EXPECT_EQ(eval(page,
                   "(d => [d.scrollWidth <= d.clientWidth, d.clientHeight <= 320 + 24, "
                   "d.scrollHeight > d.clientHeight].join(' '))"
                   "(document.getElementById('err-detail'))"),
              "\"true true true\"");

    // The served policy: the configured one with the script's hash in script-src.
    std::string expected_header = "default-src 'none'; script-src 'self' " + app_js_hash_source() +
                                  "; style-src 'self'; connect-src 'self' ipc: "
                                  "http://ipc.localhost";
    eval(page,
         "fetch('/index.html').then(r => window.__csp = "
         "r.headers.get('content-security-policy'), e => window.__csp = 'failed: ' + e); 0");
    EXPECT_TRUE(wait_for_script(page, "window.__csp === undefined ? null : window.__csp",
                                js_text(expected_header)))
        << eval(page, "window.__csp");

    // Every file as it is in the source tree; unknown paths fall back to the start page.
    eval(page, R"(window.__served = null;
      Promise.all(['/app.js', '/style.css', '/index', '/no/such/page'].map(path => fetch(path)
          .then(r => r.text().then(text => [path, r.headers.get('content-type'),
              r.headers.get('content-security-policy'), text]))))
        .then(all => window.__served = JSON.stringify(all), e => window.__served = String(e));
      0)");
    ASSERT_TRUE(wait_until([&] { return eval(page, "window.__served") != "null"; }));
    Json served = Json::parse(Json::parse(eval(page, "window.__served")).get<std::string>());
    const std::string source_dir = std::string(MIREVO_SOURCE_DIR) + "/frontend/";
    auto file_text = [&](const std::string& name) {
      std::ifstream in(source_dir + name, std::ios::binary);
      std::stringstream all;
      all << in.rdbuf();
      return all.str();
    };
    ASSERT_EQ(served.size(), 4u) << served.dump();
    EXPECT_EQ(served[0][1], "text/javascript;charset=utf-8");
    EXPECT_TRUE(served[0][2].is_null()) << "only HTML pages carry the policy";
    EXPECT_EQ(served[0][3], file_text("app.js"));
    EXPECT_EQ(served[1][1], "text/css;charset=utf-8");
    EXPECT_EQ(served[1][3], file_text("style.css"));
    for (int fallback : {2, 3}) {
      EXPECT_EQ(served[fallback][1], "text/html;charset=utf-8") << served[fallback][0];
      EXPECT_EQ(served[fallback][2], expected_header) << served[fallback][0];
      EXPECT_EQ(served[fallback][3], file_text("index.html")) << served[fallback][0];
    }

    // Scripts that are not the page's own are refused.
    eval(page, R"(window.__violations = [];
      document.addEventListener('securitypolicyviolation',
          e => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inline = 1';
      document.body.append(inline);
      const data = document.createElement('script');
      data.src = 'data:text/javascript,window.__data = 1';
      document.body.append(data);
      const style = document.createElement('style');
      style.textContent = 'body { background: red }';
      document.head.append(style);
      0)");
    EXPECT_TRUE(wait_for_script(page, "window.__violations.length >= 3", "true"))
        << eval(page, "JSON.stringify(window.__violations)");
    EXPECT_EQ(eval(page, "[window.__inline, window.__data].join(',')"), "\",\"");
    EXPECT_EQ(eval(page, "getComputedStyle(document.body).backgroundColor"), "\"rgb(11, 11, 12)\"");
    std::string violations = eval(page, "JSON.stringify(window.__violations)");
    EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
    EXPECT_NE(violations.find("data"), std::string::npos) << violations;
    EXPECT_NE(violations.find("style-src"), std::string::npos) << violations;
  });
  EXPECT_EQ(run.exit_code, 0);
}

// An unpacker that fails at once must still reach the page, whose script subscribes only once
// it has loaded.
TEST(StartPage, AFailureAtOnceStillReachesThePage) {
  Install install = make_install(fixture_payload("unpack-fails"));
  use_install_environment(install, HostingMode::Native);
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    WebviewRef page = host_webview(app, HostingMode::Native);
    EXPECT_TRUE(wait_for_error_title(page, "无法准备运行时"));
    EXPECT_EQ(text_of(page, "err-detail"),
              js_text("磁盘空间不足，无法解包运行时。请清理磁盘后重试。\n\n详情：no space left on "
                      "the test disk（disk-full）"));
  });
  EXPECT_EQ(run.exit_code, 0);
}

// An unpacker's failure fields can be anything: the page shows them cut like a server's tail and
// as promptly as a small failure (a megabyte of detail once kept the spinner for seconds), and
// standard error gets the report's lines escaped and bounded.
TEST(StartPage, AHostileUnpackerFailureIsCutEscapedAndShownAsPromptlyAsASmallOne) {
  Install install = make_install(fixture_payload("unpack-fails-hostile"));
  use_install_environment(install, HostingMode::Native);
  StderrCapture captured;
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    WebviewRef page = host_webview(app, HostingMode::Native);
    const std::string head("\x1b[2J\0\a", 6);
    const std::string code = "disk-full\x1b[31m";
    auto detail_of = [&](const std::string& message) {
      return "解包运行时失败。\n\n详情：" + message + "（" + code + "）";
    };
    auto reports = [&] {
      const std::string text = captured.text();
      size_t count = 0;
      for (size_t at = text.find("[desktop] 启动失败: "); at != std::string::npos;
           at = text.find("[desktop] 启动失败: ", at + 1)) {
        ++count;
      }
      return count;
    };
    // A run with a message of `bytes`, retried from the page; the time from its report on
    // standard error until the page shows its detail and has done the work of showing it (a
    // script is answered after the work before it).
    auto run_with = [&](size_t bytes, const std::string& detail) {
      std::ofstream(install.payload() / "message-bytes") << bytes;
      const size_t before = reports();
      eval(page, "document.getElementById('btn-retry').click(); 0");
      EXPECT_TRUE(wait_until([&] { return reports() > before; }, 15000));
      const auto reported = std::chrono::steady_clock::now();
      EXPECT_TRUE(wait_for_script(
          page, "document.getElementById('err-detail').textContent === " + js_text(detail), "true",
          30000));
      eval(page, "0");
      return std::chrono::steady_clock::now() - reported;
    };
    // The first run's small failure, shown once the page has loaded.
    const std::string small_detail = detail_of(head + std::string(10, 'm'));
    ASSERT_TRUE(wait_for_script(
        page, "document.getElementById('err-detail').textContent === " + js_text(small_detail),
        "true", 15000));
    // Another small one as the baseline: a detail of its own, so the page's change is seen.
    const auto small = run_with(17, detail_of(head + std::string(11, 'm')));
    const auto large =
        run_with(1000000, detail_of(head + std::string(4090, 'm') + "…（已截断 995904 字节）"));
    EXPECT_LT(large, small * 4 + std::chrono::seconds(1))
        << "small " << std::chrono::duration_cast<std::chrono::milliseconds>(small).count()
        << " ms, large " << std::chrono::duration_cast<std::chrono::milliseconds>(large).count()
        << " ms";

    const std::string text = captured.text();
    EXPECT_NE(text.find("[desktop] 启动失败: 无法准备运行时\n解包运行时失败。\n\n"
                        "详情：\\x1b[2J\\x00\\x07mmmmmmmmmm（disk-full\\x1b[31m）\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // The large message's line: escaped, then cut at the bound with its mark.
    const size_t line = text.rfind("详情：\\x1b[2J\\x00\\x07mmm");
    ASSERT_NE(line, std::string::npos);
    const std::string written = text.substr(line, text.find('\n', line) - line);
    EXPECT_LE(written.size(), kEprintLineLimit + std::string("…（已截断 1000000 字节）").size());
    EXPECT_TRUE(written.ends_with(" 字节）")) << written.substr(written.size() - 100);
  });
  EXPECT_EQ(run.exit_code, 0);
}

// A failure waits for the page however late it listens: a page loaded anew after the failure
// shows the latest one, a page that already had it is not handed it twice, and once a new run
// has begun a page that loads shows no stale failure.
TEST(StartPage, AFailureIsKeptUntilThePageListensHoweverLateItLoads) {
  Install install = make_install(fixture_payload("unpack-waits"));
  use_install_environment(install, HostingMode::Native);
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    WebviewRef page = host_webview(app, HostingMode::Native);
    // Whether or not the page's script has subscribed yet.
    present_startup_error(app, "第一次失败", "详情一");
    ASSERT_TRUE(wait_for_error_title(page, "第一次失败"));

    // A second subscription of the same document is not handed the kept failure again; a new
    // failure reaches both.
    eval(page, R"(window.__heard = [];
      window.__SHELL__.event.listen('startup-error', e => window.__heard.push(e.payload.title))
        .then(() => window.__listened = true);
      0)");
    ASSERT_TRUE(wait_for_script(page, "window.__listened === true", "true"));
    present_startup_error(app, "第二次失败", "详情二");
    ASSERT_TRUE(wait_for_error_title(page, "第二次失败"));
    ASSERT_TRUE(wait_for_script(page, "window.__heard.length > 0", "true"));
    EXPECT_EQ(eval(page, "JSON.stringify(window.__heard)"), js_text(R"(["第二次失败"])"));

    // A start page loaded after the failures shows the latest of them.
    auto reload = [&] {
      eval(page, "window.__oldDocument = true; location.reload(); 0");
      return wait_for_script(page, "window.__oldDocument === undefined", "true") &&
             wait_until_listening(page);
    };
    ASSERT_TRUE(reload());
    ASSERT_TRUE(wait_for_error_title(page, "第二次失败"));
    EXPECT_EQ(text_of(page, "err-detail"), js_text("详情二"));

    // Forgotten (as a new run does when it begins): a page that loads now keeps spinning.
    forget_startup_error(app);
    ASSERT_TRUE(reload());
    // Anything kept would have been handed over in the main-loop turn after the subscription,
    // before this script runs.
    EXPECT_EQ(state_of(page), js_text("[false,false,true,false]"));
    EXPECT_EQ(text_of(page, "err-title"), js_text(""));
  });
  EXPECT_EQ(run.exit_code, 0);
}

// main() starts the unpacker before the window, so it may fail before the window exists: the
// run takes its failure over, the page still shows it, and a retry runs a fresh unpacker.
TEST(StartPage, AnUnpackerThatFailedBeforeTheWindowReachesThePageAndRetryUnpacksAfresh) {
  Install install = make_install(fixture_payload("records-unpack"));
  use_install_environment(install, HostingMode::Native);
  const std::filesystem::path record = install.root / "record.jsonl";
  setenv("FIXTURE_UNPACK_RECORD", record.c_str(), 1);
  std::ofstream(install.payload() / "fail") << "fail";
  auto runs = [&] {
    std::string text = mirevo_test::read_file(record);
    return std::count(text.begin(), text.end(), '\n');
  };
  auto early = start_early_unpack(install.executable());
  ASSERT_TRUE(early);
  pid_t unpacker = early->running.process.child.pid();
  ASSERT_TRUE(wait_until([&] { return !process_alive(unpacker); }, 15000));
  RealRun run = run_real_app(
      install,
      [&](const AppHandle& app) {
        ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
        WebviewRef page = host_webview(app, HostingMode::Native);
        ASSERT_TRUE(wait_for_error_title(page, "无法准备运行时"));
        EXPECT_EQ(text_of(page, "err-detail"),
                  js_text("磁盘空间不足，无法解包运行时。请清理磁盘后重试。\n\n详情：recorded "
                          "failure（disk-full）"));
        EXPECT_EQ(runs(), 1) << "the early unpacker's answer was taken over";
        std::filesystem::remove(install.payload() / "fail");
        eval(page, "document.getElementById('btn-retry').click(); 0");
        ASSERT_TRUE(wait_for_server_page(page));
        EXPECT_EQ(eval(page, "document.title"), js_text("fixed product"));
        EXPECT_EQ(runs(), 2);
      },
      nullptr, std::move(early));
  unsetenv("FIXTURE_UNPACK_RECORD");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(StartPage, RetryDisablesBothButtonsUntilItIsAnswered) {
  Install install = make_install(fixture_payload("gated-retry"));
  use_install_environment(install, HostingMode::Native);
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    WebviewRef page = host_webview(app, HostingMode::Native);
    ASSERT_TRUE(wait_until_listening(page));
    // Now the first run may fail.
    std::ofstream(install.payload() / "go-1") << "go";
    ASSERT_TRUE(wait_for_script(page,
                                "document.getElementById('err-detail').textContent"
                                ".includes('第 1 次运行')",
                                "true", 15000));
    EXPECT_EQ(text_of(page, "err-title"), "\"无法准备运行时\"");
    EXPECT_EQ(state_of(page), js_text("[false,false,false,true]"));

    // Re-enabling records what the page showed at that moment.
    eval(page, R"(window.__enabledWith = null;
      new MutationObserver(() => {
        const retry = document.getElementById('btn-retry');
        if (!retry.disabled && window.__enabledWith === null) {
          window.__enabledWith = document.getElementById('err-detail').textContent;
        }
      }).observe(document.getElementById('btn-retry'), {attributes: true});
      // The button's own call, as the bridge answers it.
      const invoke = window.__SHELL__.core.invoke;
      window.__SHELL__.core.invoke = (...args) => {
        const answer = invoke(...args);
        answer.then(v => window.__retryAnswer = {ok: v}, e => window.__retryAnswer = {err: e});
        return answer;
      };
      document.getElementById('btn-retry').click();
      0)");
    EXPECT_EQ(state_of(page), js_text("[true,true,true,false]"));
    // The retried run is under way and cannot end before the test lets it.
    ASSERT_TRUE(wait_until([&] { return gated_runs(install) == 2; }));
    EXPECT_EQ(state_of(page), js_text("[true,true,true,false]")) << "while the retry runs";
    std::ofstream(install.payload() / "go-2") << "go";
    ASSERT_TRUE(wait_for_script(page,
                                "document.getElementById('err-detail').textContent"
                                ".includes('第 2 次运行')",
                                "true", 15000));
    ASSERT_TRUE(wait_for_script(page, "document.getElementById('btn-retry').disabled", "false"));
    EXPECT_EQ(state_of(page), js_text("[false,false,false,true]"));
    EXPECT_EQ(eval(page, "JSON.stringify(window.__retryAnswer)"), js_text(R"({"ok":null})"));
    std::string shown = eval(page, "window.__enabledWith");
    EXPECT_NE(shown.find("第 2 次运行"), std::string::npos)
        << "enabled again only after the run's error was shown: " << shown;
  });
  EXPECT_EQ(run.exit_code, 0);
}

TEST(StartPage, QuitEndsTheApplicationWithZero) {
  Install install = make_install(fixture_payload("gated-retry"));
  use_install_environment(install, HostingMode::Native);
  std::atomic<int> exits{0};
  RealRun run = run_real_app(
      install,
      [&](const AppHandle& app) {
        ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
        WebviewRef page = host_webview(app, HostingMode::Native);
        ASSERT_TRUE(wait_until_listening(page));
        eval(page, "document.getElementById('btn-quit').click(); 0");
        EXPECT_TRUE(wait_until([&] { return exits.load() > 0; }, 15000));
      },
      &exits);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.exit_events, 1);
}

}  // namespace
}  // namespace mirevo_web::testing
