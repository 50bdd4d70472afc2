// The start page's script on its own, under a scripted shell: its states, its buttons and its
// subscription, and no markup written from text. Its document and style sheet are checked as
// WebKit shows them, in tests/pages_gui/start_page_test.cc.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "test_files.h"

namespace mirevo_web::app_context {
namespace {

using test::source_file;

TEST(StartPageScript, NoMarkupAndTheTwoFunctions) {
  const std::string script = source_file("frontend/app.js");
  ASSERT_FALSE(script.empty());
  for (const char* forbidden : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                "eval(", "new Function"}) {
    EXPECT_EQ(script.find(forbidden), std::string::npos) << forbidden;
  }
  EXPECT_NE(script.find("function showError(payload)"), std::string::npos);
  EXPECT_NE(script.find("function showLoading()"), std::string::npos);
  EXPECT_NE(script.find("\"startup-error\""), std::string::npos);
}

TEST(StartPageScript, BehavesUnderAScriptedShell) {
  const std::string command = std::string("node '") + MIREVO_TEST_DIR +
                              "/app_context/start_page_driver.js' '" + MIREVO_SOURCE_DIR +
                              "/frontend/app.js' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("all scenarios passed"), std::string::npos) << output;
}

}  // namespace
}  // namespace mirevo_web::app_context
