// The embedded start page in the real host page, as a user meets it: its two states, the events
// that switch them, its look and layout, its buttons, and the content security policy it is
// served under.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_context/test_files.h"
#include "base/eprint.h"
#include "base/json.h"
#include "main/failure_report.h"
#include "pages_gui/pages_support.h"
#include "support/common.h"
#include "support/gui_harness.h"
#include "window_shell/events.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::testing {
namespace {

using namespace window_shell;

const std::string kConfiguredPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost";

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
  return wait_for([&] { return page_listens(page, "startup-error"); });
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

// What the page's script `expression` gives, read through JSON.stringify: box(element) is the
// element's layout box in the viewport (around its centre, so that a transform such as the
// spinner's turn is left out) and whether it is on screen at all; $ is querySelector. A script
// that fails gives its error text.
Json measure(const WebviewRef& page, const std::string& expression) {
  const std::string answer =
      eval(page,
           "(() => { const $ = s => document.querySelector(s); const box = e => { const r = "
           "e.getBoundingClientRect(), x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2, "
           "w = e.offsetWidth, h = e.offsetHeight; return {left: x - w / 2, top: y - h / 2, "
           "right: x + w / 2, bottom: y + h / 2, width: w, height: h, shown: "
           "e.getClientRects().length > 0}; }; return JSON.stringify(" +
               expression + "); })()");
  const Json text = Json::parse(answer, nullptr, false);
  if (!text.is_string()) return Json(answer);
  const Json value = Json::parse(text.get<std::string>(), nullptr, false);
  return value.is_discarded() ? Json(answer) : value;
}

// An element's place in the viewport, from measure's box(); NaN, which fails every comparison,
// where the measurement lacks it.
struct Box {
  double left = NAN, top = NAN, right = NAN, bottom = NAN, width = NAN, height = NAN;
  bool shown = false;
};

double number_at(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : NAN;
}

Box box_at(const Json& measured, const char* key) {
  auto found = measured.find(key);
  if (found == measured.end() || !found->is_object()) return Box{};
  return {number_at(*found, "left"),   number_at(*found, "top"),   number_at(*found, "right"),
          number_at(*found, "bottom"), number_at(*found, "width"), number_at(*found, "height"),
          found->value("shown", false)};
}

double middle_of(const Box& box) { return box.left + box.width / 2; }

// The red, green and blue of a computed CSS colour ("rgb(r, g, b)" or "rgba(...)").
std::array<int, 3> rgb_of(const std::string& css) {
  std::array<int, 3> rgb{-1, -1, -1};
  if (std::sscanf(css.c_str(), "rgba(%d, %d, %d", &rgb[0], &rgb[1], &rgb[2]) != 3) {
    std::sscanf(css.c_str(), "rgb(%d, %d, %d", &rgb[0], &rgb[1], &rgb[2]);
  }
  return rgb;
}

std::string text_at(const Json& measured, const char* key) {
  return measured.value(key, std::string());
}

// Blue well above red and green, as a primary button reads.
bool blueish(const std::array<int, 3>& rgb) { return rgb[2] > rgb[0] + 60 && rgb[2] > rgb[1] + 60; }

// The pixel of window "main" under the page's point (x, y): the host page fills the window.
std::optional<Rgba> pixel_under(const AppHandle& app, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const int scale = expected_scale();
  return main_window_pixel(app, static_cast<int>(x * scale), static_cast<int>(y * scale));
}

std::string pixel_text(const std::optional<Rgba>& pixel) {
  if (!pixel) return "no pixel";
  return std::to_string(pixel->red) + "," + std::to_string(pixel->green) + "," +
         std::to_string(pixel->blue);
}

// Whether window "main" shows `looks` just inside the box's top and bottom edges, `inset` page
// pixels in from them at the box's middle, within a wait: the window shows a change some
// frames after the page has laid it out, so this also waits for the layout measured to be the
// one on screen. The pixels seen go to the test's output when it does not.
bool painted(const AppHandle& app, const Box& box, double inset,
             const std::function<bool(const std::array<int, 3>&)>& looks) {
  std::string seen;
  const bool shown = wait_for([&] {
    seen.clear();
    bool both = true;
    for (double y : {box.top + inset, box.bottom - inset}) {
      auto pixel = pixel_under(app, box.left + box.width / 2, y);
      seen += " " + pixel_text(pixel);
      if (!pixel) return false;
      both = both && looks({pixel->red, pixel->green, pixel->blue});
    }
    return both;
  });
  if (!shown) std::fprintf(stderr, "[test] pixels at the box's edges:%s\n", seen.c_str());
  return shown;
}

// ---------------------------------------------------------------------------------------------
// One run of the application over an unpacker that never answers, so that only the test moves
// the start page out of its loading state. Each check below is a test of its own in the suite
// StartPageInOneRun: the run goes through them in the table's order on the thread that drives
// the page, keeps what each reported, and each test then reports its own, so that a failing
// check neither stops nor hides the others. tests/pages_gui.cmake makes the suite one ctest
// entry, so that the application runs once.

struct OneRun {
  AppHandle app;
  WebviewRef page;
};

// Sends a start-up error once the page listens, and waits until the page shows its title; a
// check sends titles of its own, so that no earlier check's error passes for its own.
bool shows_error(const OneRun& run, const std::string& title, const std::string& detail) {
  return wait_until_listening(run.page) && send_startup_error(run.app, title, detail) &&
         wait_for_error_title(run.page, title);
}

void loading_state_shows_a_spinning_spinner_and_its_two_lines(const OneRun& run) {
  const WebviewRef& page = run.page;
  EXPECT_EQ(eval(page, "document.querySelector('#loading .title').textContent"),
            "\"正在启动 mirevo-web…\"");
  EXPECT_EQ(eval(page, "document.querySelector('#loading .hint').textContent"),
            "\"首次启动需初始化本地服务，请稍候\"");
  EXPECT_EQ(state_of(page), js_text("[false,false,true,false]"));
  // What assistive technology announces: a polite status, then an alert.
  EXPECT_EQ(eval(page,
                 "document.querySelector('#loading').getAttribute('role') + ' ' + "
                 "document.querySelector('#loading').getAttribute('aria-live') + ' ' + "
                 "document.querySelector('#error').getAttribute('role')"),
            "\"status polite alert\"");
  const Json m = measure(
      page,
      "{width: innerWidth, height: innerHeight, spinner: box($('.spinner')), title: "
      "box($('#loading .title')), hint: box($('#loading .hint')), error: box($('#error')), "
      "spinning: document.getAnimations().some(a => a.effect && a.effect.target === "
      "$('.spinner') && a.playState === 'running' && a.effect.getComputedTiming().iterations "
      "=== Infinity), titleColor: getComputedStyle($('#loading .title')).color, hintColor: "
      "getComputedStyle($('#loading .hint')).color, titleSize: "
      "parseFloat(getComputedStyle($('#loading .title')).fontSize), hintSize: "
      "parseFloat(getComputedStyle($('#loading .hint')).fontSize)}");
  ASSERT_TRUE(m.is_object()) << m.dump();
  const Box spinner = box_at(m, "spinner"), title = box_at(m, "title"), hint = box_at(m, "hint");
  EXPECT_TRUE(spinner.shown && title.shown && hint.shown) << m.dump();
  EXPECT_FALSE(box_at(m, "error").shown) << "the error block shows while loading: " << m.dump();
  EXPECT_TRUE(m.value("spinning", false)) << "the spinner does not turn";
  EXPECT_GT(spinner.width, 0) << m.dump();
  EXPECT_EQ(spinner.width, spinner.height) << "a round spinner has a square box";
  // A column: spinner, title, hint, each centred across the window, the column in its middle.
  EXPECT_LE(spinner.bottom, title.top) << m.dump();
  EXPECT_LE(title.bottom, hint.top) << m.dump();
  for (const Box* part : {&spinner, &title, &hint}) {
    EXPECT_NEAR(middle_of(*part), number_at(m, "width") / 2, 1) << m.dump();
  }
  EXPECT_NEAR((spinner.top + hint.bottom) / 2, number_at(m, "height") / 2, 2) << m.dump();
  // The hint reads as the lesser line: smaller and dimmer.
  auto luminance = [](const std::array<int, 3>& c) {
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  EXPECT_LT(number_at(m, "hintSize"), number_at(m, "titleSize")) << m.dump();
  EXPECT_LT(luminance(rgb_of(text_at(m, "hintColor"))), luminance(rgb_of(text_at(m, "titleColor"))))
      << m.dump();
}

void page_fills_the_window_in_its_dark_theme(const OneRun& run) {
  const WebviewRef& page = run.page;
  const Json m = measure(page,
                         "{width: innerWidth, height: innerHeight, body: box(document.body), "
                         "scrollWidth: document.documentElement.scrollWidth, scrollHeight: "
                         "document.documentElement.scrollHeight, background: "
                         "getComputedStyle(document.body).backgroundColor, color: "
                         "getComputedStyle(document.body).color}");
  ASSERT_TRUE(m.is_object()) << m.dump();
  const double width = number_at(m, "width"), height = number_at(m, "height");
  const Box body = box_at(m, "body");
  EXPECT_EQ(body.left, 0) << m.dump();
  EXPECT_EQ(body.top, 0) << m.dump();
  EXPECT_EQ(body.width, width) << m.dump();
  EXPECT_EQ(body.height, height) << m.dump();
  EXPECT_LE(number_at(m, "scrollWidth"), width) << "the page scrolls: " << m.dump();
  EXPECT_LE(number_at(m, "scrollHeight"), height) << "the page scrolls: " << m.dump();
  // The window's own dark colour, so that nothing flashes when the page paints; light text.
  EXPECT_EQ(text_at(m, "background"), "rgb(11, 11, 12)");
  EXPECT_GT(rgb_of(text_at(m, "color"))[1], 200) << m.dump();
  // On screen, corner to corner: the window turns from the toolkit's grey to the page's dark.
  for (auto [x, y] :
       {std::pair{2.0, 2.0}, {width - 3, 2.0}, {2.0, height - 3}, {width - 3, height - 3}}) {
    std::optional<Rgba> pixel;
    EXPECT_TRUE(wait_for([&] {
      pixel = pixel_under(run.app, x, y);
      return pixel && pixel->red == 11 && pixel->green == 11 && pixel->blue == 12;
    })) << "at "
        << x << "," << y << ": " << pixel_text(pixel);
  }
  EXPECT_TRUE(save_main_window_png(run.app, "start-page-loading"));
}

void document_carries_its_language_and_policy_and_nothing_the_policy_refuses(const OneRun& run) {
  const WebviewRef& page = run.page;
  EXPECT_EQ(eval(page, "document.documentElement.lang"), "\"zh\"");
  EXPECT_EQ(eval(page, "document.title"), "\"mirevo-web\"");
  EXPECT_EQ(eval(page, "document.characterSet"), "\"UTF-8\"");
  EXPECT_EQ(eval(page,
                 "document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]')"
                 ".content"),
            js_text(kConfiguredPolicy));
  // Its one script, classic, so it runs when parsed, after the elements it looks up.
  EXPECT_EQ(eval(page,
                 "JSON.stringify([...document.scripts].map(s => [s.getAttribute('src'), "
                 "s.defer, s.async, s.type, s.textContent]))"),
            js_text(R"([["app.js",false,false,"",""]])"));
  // Nothing that the policy would refuse, leaving a user a dead button or an unstyled page.
  EXPECT_EQ(measure(page,
                    "{styled: document.querySelectorAll('[style], style').length, handlers: "
                    "[...document.querySelectorAll('*')].flatMap(e => [...e.attributes].filter(a "
                    "=> a.name.startsWith('on') || /javascript:/i.test(a.value)).map(a => "
                    "e.tagName + ' ' + a.name))}"),
            Json::parse(R"({"styled":0,"handlers":[]})"));
}

void a_startup_error_replaces_the_spinner_and_its_markup_stays_text(const OneRun& run) {
  const WebviewRef& page = run.page;
  const std::string title = "无法准备运行时 <i>斜体</i>";
  const std::string detail =
      "随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：<b>runtime.bin</b> & "
      "<img src=x onerror=\"window.__markup=1\">（payload-corrupt）";
  ASSERT_TRUE(shows_error(run, title, detail));
  EXPECT_EQ(text_of(page, "err-detail"), js_text(detail));
  EXPECT_EQ(state_of(page), js_text("[false,false,false,true]"));
  EXPECT_EQ(eval(page, "document.querySelectorAll('#error i, #error b, #error img').length"), "0");
  EXPECT_EQ(eval(page, "window.__markup === undefined"), "true");
  const Json m = measure(page,
                         "{spinner: box($('.spinner')), loadingTitle: box($('#loading .title')), "
                         "hint: box($('#loading .hint')), title: box($('#err-title')), detail: "
                         "box($('#err-detail')), retry: box($('#btn-retry')), quit: "
                         "box($('#btn-quit'))}");
  ASSERT_TRUE(m.is_object()) << m.dump();
  for (const char* gone : {"spinner", "loadingTitle", "hint"}) {
    EXPECT_FALSE(box_at(m, gone).shown) << gone << " still shows: " << m.dump();
  }
  for (const char* shown : {"title", "detail", "retry", "quit"}) {
    EXPECT_TRUE(box_at(m, shown).shown) << shown << " does not show: " << m.dump();
  }
  // Line breaks stay: a detail of three lines, the middle one empty, is three lines high.
  ASSERT_TRUE(shows_error(run, "换行", "一\n\n三"));
  EXPECT_EQ(measure(page,
                    "(d => { const s = getComputedStyle(d); return Math.round((d.clientHeight - "
                    "parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) / "
                    "parseFloat(s.lineHeight)); })($('#err-detail'))"),
            3);
}

void error_block_is_laid_out_for_reading(const OneRun& run) {
  const WebviewRef& page = run.page;
  ASSERT_TRUE(
      shows_error(run, "本地服务未能就绪", "端口 31415-31434 均被占用\n请关闭占用程序后重试"));
  const Json m = measure(
      page,
      "{width: innerWidth, height: innerHeight, error: box($('#error')), title: "
      "box($('#err-title')), detail: box($('#err-detail')), retry: box($('#btn-retry')), quit: "
      "box($('#btn-quit')), retryText: $('#btn-retry').textContent, quitText: "
      "$('#btn-quit').textContent, overflowing: ['#err-title', '#err-detail', '#btn-retry', "
      "'#btn-quit'].filter(s => $(s).scrollWidth > $(s).clientWidth), titleColor: "
      "getComputedStyle($('#err-title')).color, retryBackground: "
      "getComputedStyle($('#btn-retry')).backgroundColor, quitBackground: "
      "getComputedStyle($('#btn-quit')).backgroundColor, detailBackground: "
      "getComputedStyle($('#err-detail')).backgroundColor, monospaced: (() => { const s = "
      "getComputedStyle($('#err-detail')); const c = "
      "document.createElement('canvas').getContext('2d'); c.font = s.fontSize + ' ' + "
      "s.fontFamily; return c.measureText('iiiiiiii').width === "
      "c.measureText('WWWWWWWW').width; })()}");
  ASSERT_TRUE(m.is_object()) << m.dump();
  const Box error = box_at(m, "error"), title = box_at(m, "title"), detail = box_at(m, "detail");
  const Box retry = box_at(m, "retry"), quit = box_at(m, "quit");
  const double width = number_at(m, "width");
  // A reading column in the middle of the window, narrower than it.
  EXPECT_NEAR(middle_of(error), width / 2, 1) << m.dump();
  EXPECT_GT(error.left, 0) << m.dump();
  EXPECT_LT(error.right, width) << m.dump();
  EXPECT_GE(error.top, 0) << m.dump();
  EXPECT_LE(error.bottom, number_at(m, "height")) << m.dump();
  // Title, then the detail box across the column, then the buttons in one row: retry first.
  EXPECT_LE(title.bottom, detail.top) << m.dump();
  EXPECT_LE(detail.bottom, retry.top) << m.dump();
  EXPECT_EQ(detail.width, error.width) << m.dump();
  EXPECT_EQ(retry.top, quit.top) << m.dump();
  EXPECT_LT(retry.right, quit.left) << m.dump();
  EXPECT_EQ(text_at(m, "retryText"), "重试");
  EXPECT_EQ(text_at(m, "quitText"), "退出");
  EXPECT_EQ(m.value("overflowing", Json()), Json::array()) << "text runs out of its box";
  // The title reads as an error; retry is the primary button; the detail's box stands out.
  const auto title_color = rgb_of(text_at(m, "titleColor"));
  EXPECT_TRUE(title_color[0] > title_color[1] + 60 && title_color[0] > title_color[2] + 60)
      << m.dump();
  EXPECT_TRUE(blueish(rgb_of(text_at(m, "retryBackground")))) << m.dump();
  EXPECT_FALSE(blueish(rgb_of(text_at(m, "quitBackground")))) << m.dump();
  EXPECT_NE(text_at(m, "detailBackground"), "rgb(11, 11, 12)") << m.dump();
  EXPECT_TRUE(m.value("monospaced", false))
      << "the detail, often a program's output, is not monospaced";
  // And so on screen, once the window shows this layout: retry blue, quit not, the box in its
  // own colour.
  const auto box_color = rgb_of(text_at(m, "detailBackground"));
  EXPECT_TRUE(painted(run.app, retry, 3, blueish)) << "retry on screen";
  EXPECT_TRUE(painted(run.app, quit, 3, [](const std::array<int, 3>& pixel) {
    return !blueish(pixel);
  })) << "quit on screen";
  EXPECT_TRUE(painted(run.app, detail, 4,
                      [&](const std::array<int, 3>& pixel) { return pixel == box_color; }))
      << "the detail's box on screen, computed " << text_at(m, "detailBackground");
  EXPECT_TRUE(save_main_window_png(run.app, "start-page-error"));
}

void buttons_look_disabled_while_disabled(const OneRun& run) {
  for (const char* id : {"btn-retry", "btn-quit"}) {
    const Json m =
        measure(run.page, std::string("(b => { const look = () => { const s = "
                                      "getComputedStyle(b); return {opacity: "
                                      "parseFloat(s.opacity), cursor: s.cursor}; }; b.disabled "
                                      "= true; const disabled = look(); b.disabled = false; "
                                      "return {disabled, enabled: look()}; })($('#") +
                              id + "'))");
    ASSERT_TRUE(m.is_object() && m.contains("disabled") && m.contains("enabled")) << m.dump();
    EXPECT_LT(number_at(m["disabled"], "opacity"), 1) << id << " does not fade: " << m.dump();
    EXPECT_NE(text_at(m["disabled"], "cursor"), "pointer") << id << ": " << m.dump();
    EXPECT_EQ(number_at(m["enabled"], "opacity"), 1) << id << ": " << m.dump();
    EXPECT_EQ(text_at(m["enabled"], "cursor"), "pointer") << id << ": " << m.dump();
  }
}

void a_later_error_replaces_both_texts(const OneRun& run) {
  ASSERT_TRUE(shows_error(run, "第一条", "第一条\n详情"));
  ASSERT_TRUE(shows_error(run, "第二条", "第二条\n详情"));
  EXPECT_EQ(text_of(run.page, "err-detail"), js_text("第二条\n详情"));
  EXPECT_EQ(state_of(run.page), js_text("[false,false,false,true]"));
}

// The shell's own presentation: the payload in key order, and the pair on standard error.
void the_shells_presentation_reaches_the_page_and_standard_error(const OneRun& run) {
  auto heard = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  uint64_t listener = listen_app(run.app, "startup-error", [heard, mutex](const std::string& json) {
    std::lock_guard lock(*mutex);
    *heard = json;
  });
  {
    StderrCapture captured;
    present_startup_error(run.app, "无法启动本地服务", "端口 31415-31434 均被占用\n请关闭占用程序");
    EXPECT_TRUE(captured.wait_for(
        "[desktop] 启动失败: 无法启动本地服务\n端口 31415-31434 均被占用\n请关闭占用程序\n"));
  }
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(*mutex);
    return !heard->empty();
  }));
  {
    std::lock_guard lock(*mutex);
    EXPECT_EQ(
        *heard,
        R"({"detail":"端口 31415-31434 均被占用\n请关闭占用程序","title":"无法启动本地服务"})");
  }
  unlisten_app(run.app, listener);
  ASSERT_TRUE(wait_for_error_title(run.page, "无法启动本地服务"));
  EXPECT_EQ(text_of(run.page, "err-detail"), js_text("端口 31415-31434 均被占用\n请关闭占用程序"));
}

void a_long_detail_breaks_and_scrolls_inside_its_box_with_the_buttons_in_view(const OneRun& run) {
  std::string tall(300, 'w');
  for (int line = 0; line < 40; ++line) tall += "\n第 " + std::to_string(line) + " 行";
  ASSERT_TRUE(shows_error(run, "很长的详情", tall));
  const Json m =
      measure(run.page,
              "{height: innerHeight, scrollWidth: $('#err-detail').scrollWidth, "
              "clientWidth: $('#err-detail').clientWidth, scrollHeight: "
              "$('#err-detail').scrollHeight, clientHeight: "
              "$('#err-detail').clientHeight, detail: box($('#err-detail')), detailBackground: "
              "getComputedStyle($('#err-detail')).backgroundColor, retry: "
              "box($('#btn-retry')), quit: box($('#btn-quit'))}");
  ASSERT_TRUE(m.is_object()) << m.dump();
  EXPECT_LE(number_at(m, "scrollWidth"), number_at(m, "clientWidth"))
      << "the long word runs out of the box: " << m.dump();
  EXPECT_GT(number_at(m, "scrollHeight"), number_at(m, "clientHeight"))
      << "the box grew instead of scrolling: " << m.dump();
  EXPECT_LE(number_at(m, "clientHeight"), 320 + 24) << m.dump();
  for (const char* button : {"retry", "quit"}) {
    EXPECT_GE(box_at(m, button).top, 0) << button << ": " << m.dump();
    EXPECT_LE(box_at(m, button).bottom, number_at(m, "height"))
        << button << " is pushed out of the window: " << m.dump();
  }
  const auto box_color = rgb_of(text_at(m, "detailBackground"));
  EXPECT_TRUE(painted(run.app, box_at(m, "detail"), 4, [&](const std::array<int, 3>& pixel) {
    return pixel == box_color;
  })) << "the tall box on screen";
  EXPECT_TRUE(save_main_window_png(run.app, "start-page-tall-error"));
}

// The configured policy with the script's hash in script-src, as the source tree's app.js has it.
std::string served_policy() {
  const std::string script = app_context::test::source_file("frontend/app.js");
  return "default-src 'none'; script-src 'self' " +
         app_context::test::csp_sha256(script.data(), script.size()) +
         "; style-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
}

void the_served_policy_carries_the_scripts_hash(const OneRun& run) {
  const WebviewRef& page = run.page;
  eval(page,
       "fetch('/index.html').then(r => window.__csp = "
       "r.headers.get('content-security-policy'), e => window.__csp = 'failed: ' + e); 0");
  EXPECT_TRUE(wait_for_script(page, "window.__csp === undefined ? null : window.__csp",
                              js_text(served_policy())))
      << eval(page, "window.__csp");
}

// Every file as it is in the source tree; unknown paths fall back to the start page.
void every_file_is_served_as_in_the_source_tree(const OneRun& run) {
  const WebviewRef& page = run.page;
  eval(page, R"(window.__served = null;
    Promise.all(['/app.js', '/style.css', '/index', '/no/such/page'].map(path => fetch(path)
        .then(r => r.text().then(text => [path, r.headers.get('content-type'),
            r.headers.get('content-security-policy'), text]))))
      .then(all => window.__served = JSON.stringify(all), e => window.__served = String(e));
    0)");
  ASSERT_TRUE(wait_for([&] { return eval(page, "window.__served") != "null"; }));
  Json served = Json::parse(Json::parse(eval(page, "window.__served")).get<std::string>());
  auto file_text = [](const std::string& name) {
    return app_context::test::source_file("frontend/" + name);
  };
  ASSERT_EQ(served.size(), 4u) << served.dump();
  EXPECT_EQ(served[0][1], "text/javascript;charset=utf-8");
  EXPECT_TRUE(served[0][2].is_null()) << "only HTML pages carry the policy";
  EXPECT_EQ(served[0][3], file_text("app.js"));
  EXPECT_EQ(served[1][1], "text/css;charset=utf-8");
  EXPECT_EQ(served[1][3], file_text("style.css"));
  for (int fallback : {2, 3}) {
    EXPECT_EQ(served[fallback][1], "text/html;charset=utf-8") << served[fallback][0];
    EXPECT_EQ(served[fallback][2], served_policy()) << served[fallback][0];
    EXPECT_EQ(served[fallback][3], file_text("index.html")) << served[fallback][0];
  }
}

// Last: were they not refused, the page would be red from here on.
void scripts_and_styles_not_the_pages_own_are_refused(const OneRun& run) {
  const WebviewRef& page = run.page;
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
}

struct Check {
  const char* name;
  void (*run)(const OneRun&);
};

// In this order: the loading state first, while nothing has been sent yet.
const Check kChecks[] = {
    {"TheLoadingStateShowsASpinningSpinnerAndItsTwoLines",
     loading_state_shows_a_spinning_spinner_and_its_two_lines},
    {"ThePageFillsTheWindowInItsDarkTheme", page_fills_the_window_in_its_dark_theme},
    {"TheDocumentCarriesItsLanguageAndPolicyAndNothingThePolicyRefuses",
     document_carries_its_language_and_policy_and_nothing_the_policy_refuses},
    {"AStartupErrorReplacesTheSpinnerAndItsMarkupStaysText",
     a_startup_error_replaces_the_spinner_and_its_markup_stays_text},
    {"TheErrorBlockIsLaidOutForReading", error_block_is_laid_out_for_reading},
    {"ButtonsLookDisabledWhileDisabled", buttons_look_disabled_while_disabled},
    {"ALaterErrorReplacesBothTexts", a_later_error_replaces_both_texts},
    {"TheShellsPresentationReachesThePageAndStandardError",
     the_shells_presentation_reaches_the_page_and_standard_error},
    {"ALongDetailBreaksAndScrollsInsideItsBoxWithTheButtonsInView",
     a_long_detail_breaks_and_scrolls_inside_its_box_with_the_buttons_in_view},
    {"TheServedPolicyCarriesTheScriptsHash", the_served_policy_carries_the_scripts_hash},
    {"EveryFileIsServedAsInTheSourceTree", every_file_is_served_as_in_the_source_tree},
    {"ScriptsAndStylesNotThePagesOwnAreRefused", scripts_and_styles_not_the_pages_own_are_refused},
};
constexpr const char* kExitCheck = "ThenTheApplicationExitsWithZero";

// What a check reported, kept until its test reports it.
struct Kept {
  bool ran = false;
  std::vector<::testing::TestPartResult> results;
};

class StartPageInOneRun : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    Install install = make_install(fixture_payload("unpack-waits"));
    use_install_environment(install, HostingMode::Native);
    RealRun real = run_real_app(install, [](const AppHandle& app) {
      if (!wait_for_host(app, HostingMode::Native)) {
        not_run_ = "the host page did not load";
        return;
      }
      const OneRun run{app, host_webview(app, HostingMode::Native)};
      for (const Check& check : kChecks) keep(check.name, [&] { check.run(run); });
    });
    keep(kExitCheck, [&] { EXPECT_EQ(real.exit_code, 0); });
  }

  explicit StartPageInOneRun(std::string name) : name_(std::move(name)) {}

  void TestBody() override {
    const Kept& kept = kept_[name_];
    if (!kept.ran) {
      ADD_FAILURE() << "not checked: " << not_run_;
      return;
    }
    for (const ::testing::TestPartResult& result : kept.results) {
      if (!result.failed()) continue;
      ADD_FAILURE_AT(result.file_name() != nullptr ? result.file_name() : "(unknown)",
                     result.line_number())
          << result.message();
    }
  }

 private:
  // Runs `check` on this thread with its reports kept under `name` instead of reported.
  static void keep(const std::string& name, const std::function<void()>& check) {
    ::testing::TestPartResultArray reported;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
      check();
    }
    Kept& kept = kept_[name];
    kept.ran = true;
    for (int i = 0; i < reported.size(); ++i) kept.results.push_back(reported.GetTestPartResult(i));
  }

  // Written by the run's threads one after the other (the body's thread is joined before the
  // run returns), read by the tests after it.
  static inline std::map<std::string, Kept> kept_;
  static inline std::string not_run_ = "the application did not run";
  std::string name_;
};

[[maybe_unused]] const bool checks_registered = [] {
  std::vector<std::string> names;
  for (const Check& check : kChecks) names.emplace_back(check.name);
  names.emplace_back(kExitCheck);
  for (const std::string& name : names) {
    ::testing::RegisterTest("StartPageInOneRun", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [name]() -> StartPageInOneRun* { return new StartPageInOneRun(name); });
  }
  return true;
}();

// ---------------------------------------------------------------------------------------------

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
      EXPECT_TRUE(wait_for([&] { return reports() > before; }, std::chrono::seconds(15)));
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
  ASSERT_TRUE(wait_for([&] { return !process_alive(unpacker); }, std::chrono::seconds(15)));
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
    ASSERT_TRUE(wait_for([&] { return gated_runs(install) == 2; }));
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
        EXPECT_TRUE(wait_for([&] { return exits.load() > 0; }, std::chrono::seconds(15)));
      },
      &exits);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.exit_events, 1);
}

}  // namespace
}  // namespace mirevo_web::testing
