// The signal self-pipe's choice among arrived signals and the devtools label list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "main/testing.h"

namespace mirevo_web {
namespace {

// A receiver whose pipe already holds the given signal numbers, as the handler writes them.
SignalReceiver receiver_holding(const std::vector<unsigned char>& signals) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd write_end(ends[1]);
  EXPECT_EQ(::write(write_end.get(), signals.data(), signals.size()),
            static_cast<ssize_t>(signals.size()));
  return SignalReceiver{UniqueFd(ends[0])};
}

TEST(WaitSignal, LowestArrivedNumberWins) {
  struct Case {
    std::vector<unsigned char> arrived;
    int expected;
  };
  const std::vector<Case> cases = {
      {{SIGTERM}, SIGTERM},          {{SIGINT}, SIGINT},
      {{SIGTERM, SIGINT}, SIGINT},   {{SIGINT, SIGTERM}, SIGINT},
      {{SIGTERM, SIGTERM}, SIGTERM},
  };
  for (const auto& c : cases) {
    SignalReceiver receiver = receiver_holding(c.arrived);
    EXPECT_EQ(wait_signal(receiver), c.expected);
  }
}

TEST(WebviewLabelListText, QuotedAndCommaSeparated) {
  EXPECT_EQ(webview_label_list_text({}), "[]");
  EXPECT_EQ(webview_label_list_text({"main"}), "[\"main\"]");
  EXPECT_EQ(webview_label_list_text({"main", "pane-1"}), "[\"main\", \"pane-1\"]");
}

}  // namespace
}  // namespace mirevo_web
