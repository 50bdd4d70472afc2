// The host page's navigation guard for real: on the demo UI, a link to a public https page goes
// to the desktop's URL handler (a recorder here) and a link to another loopback service is
// refused; the page stays where it is in both cases.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/eprint.h"
#include "base/json.h"
#include "pages_gui/pages_support.h"
#include "support/gui_harness.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::testing {
namespace {

namespace fs = std::filesystem;
using namespace window_shell;

// GIO reads the XDG directories and the URL handlers once per process, so the recorder is
// registered before anything in this process asks: during static initialisation.
struct RecorderDesktop {
  fs::path root;
  fs::path record;
  RecorderDesktop() {
    std::string pattern = (fs::temp_directory_path() / "pages-recorder.XXXXXX").string();
    root = mkdtemp(pattern.data());
    record = root / "opened.txt";
    fs::path data = root / "data";
    fs::path config = root / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::path script = root / "record-url.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(data / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
           "x-scheme-handler/http=recorder.desktop\n";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  ~RecorderDesktop() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string recorded() const {
    std::ifstream in(record);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};
const RecorderDesktop recorder;

std::string click_link(const WebviewRef& page, const std::string& url,
                       const std::string& target = "") {
  return eval(page, "(() => { const a = document.createElement('a'); a.href = " + js_text(url) +
                        "; a.target = " + js_text(target) +
                        "; a.textContent = 'link'; document.body.append(a); a.click(); "
                        "return location.href; })()");
}

TEST(NavigationGuard, LinksOnTheDemoUiGoOutOrAreRefused) {
  Install install = make_install();
  // The data home holds the URL recorder that GIO has read.
  use_install_environment(install, HostingMode::Native, false);
  StderrCapture captured;
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    WebviewRef host = host_webview(app, HostingMode::Native);
    auto origin = wait_for_server_page(host);
    ASSERT_TRUE(origin);
    std::string here = Json::parse(eval(host, "location.href")).get<std::string>();
    eval(host, "window.__stays = 'same document'; 0");

    // A public https page: to the desktop's handler, not into the host page.
    const std::string external = "https://example.com/docs?q=1#top";
    click_link(host, external);
    EXPECT_TRUE(
        wait_for([&] { return recorder.recorded() == external + "\n"; }, std::chrono::seconds(10)))
        << "recorded: " << recorder.recorded() << "\n"
        << captured.text();
    // Also when the link asks for a new window: no window opens, the desktop gets the URL.
    const std::string in_new_window = "https://example.org/new";
    click_link(host, in_new_window, "_blank");
    EXPECT_TRUE(
        wait_for([&] { return recorder.recorded() == external + "\n" + in_new_window + "\n"; },
                 std::chrono::seconds(10)))
        << "recorded: " << recorder.recorded();

    // Another loopback service: refused with a line on standard error.
    uint16_t other = free_port();
    std::string loopback = "http://127.0.0.1:" + std::to_string(other) + "/";
    click_link(host, loopback);
    EXPECT_TRUE(captured.wait_for("[desktop] 拒绝导航: " + loopback + "\n")) << captured.text();

    // The same server under the name localhost is another origin.
    std::string port = origin->substr(origin->rfind(':') + 1);
    click_link(host, "http://localhost:" + port + "/");
    EXPECT_TRUE(captured.wait_for("[desktop] 拒绝导航: http://localhost:" + port + "/\n"));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(eval(host, "location.href"), js_text(here));
    EXPECT_EQ(eval(host, "window.__stays"), "\"same document\"");
    EXPECT_EQ(*webview_url(host), here);
    EXPECT_EQ(recorder.recorded(), external + "\n" + in_new_window + "\n")
        << "the refused links were not opened";
    EXPECT_EQ(list_windows(app).size(), 1u);
    EXPECT_EQ(captured.text().find("打开外链失败"), std::string::npos) << captured.text();

    // The server's own pages are allowed, whatever the path, query and fragment.
    click_link(host, *origin + "/pane.html?from=test#end");
    EXPECT_TRUE(wait_for_script(host, "location.pathname + location.search + location.hash",
                                "\"/pane.html?from=test#end\""));
  });
  EXPECT_EQ(run.exit_code, 0);
}

// Before a good start no loopback page is allowed; web pages still go to the desktop. (WebKit
// itself already stops links to file: and to 0.0.0.0 before the guard is asked.)
TEST(NavigationGuard, StartPageRefusesLoopbackBeforeAGoodStart) {
  Install install = make_install(fixture_payload("unpack-waits"));
  use_install_environment(install, HostingMode::SeparateWindows, false);
  StderrCapture captured;
  const std::string before = recorder.recorded();
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::SeparateWindows));
    WebviewRef host = host_webview(app, HostingMode::SeparateWindows);
    eval(host, "window.__stays = 'start page'; 0");
    const std::string port = std::to_string(free_port());
    const std::vector<std::string> refused = {
        "http://127.0.0.1:" + port + "/", "http://127.8.9.10:" + port + "/",
        "http://localhost:" + port + "/", "http://[::1]:" + port + "/",
        "data:text/html,hello",           "about:blank#x"};
    for (const std::string& url : refused) {
      click_link(host, url);
      EXPECT_TRUE(captured.wait_for("[desktop] 拒绝导航: " + url + "\n")) << url;
    }
    // A page can make the URL a whole document: the line is cut at its bound, with a mark.
    const std::string document = "data:text/html," + std::string(1000000, 'x');
    click_link(host, document);
    const std::string prefix = "[desktop] 拒绝导航: ";
    const size_t kept = kEprintLineLimit - prefix.size();
    EXPECT_TRUE(captured.wait_for(prefix + document.substr(0, kept) + "…（已截断 " +
                                  std::to_string(document.size() - kept) + " 字节）\n"))
        << captured.text().substr(0, 2000);
    // shell.localhost on the default port is somebody else's service too: we serve nothing there.
    const std::vector<std::string> external = {"http://10.1.2.3:" + port + "/",
                                               "http://app.localhost:" + port + "/",
                                               "http://shell.localhost/"};
    for (const std::string& url : external) click_link(host, url);
    EXPECT_TRUE(wait_for([&] {
      std::string added = recorder.recorded().substr(before.size());
      return std::all_of(external.begin(), external.end(), [&](const std::string& url) {
        return added.find(url + "\n") != std::string::npos;
      });
    })) << recorder.recorded();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*webview_url(host), "shell://localhost/index.html");
    EXPECT_EQ(eval(host, "window.__stays"), "\"start page\"");
  });
  EXPECT_EQ(run.exit_code, 0);
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
}

}  // namespace
}  // namespace mirevo_web::testing
