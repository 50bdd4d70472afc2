/*
 * Tests the relay's rules without any window: the exact spellings of the shared error codes, the
 * host and pane caller checks, binding an instance to a label at an epoch, and the checks that
 * to_host and to_guest apply before emitting. Label is checked before epoch, and epoch 0 is a
 * wildcard only toward the host. The tests also cover the per-label bounds sequence numbers.
 * Recorder stands in for the event emitter: it records each emit with the envelope as written
 * JSON, then returns its failure text if one is set. The Relay fixture unsets the debug switch, so
 * relay calls here write no log, and gives each test a fresh PaneRelayState and Recorder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "native_layout/state.h"
#include "pane_common/errors.h"
#include "pane_common/hosting.h"
#include "pane_relay/debug_log.h"
#include "pane_relay/relay_bodies.h"
#include "pane_relay/state.h"
#include "pane_relay/testing.h"
#include "window_shell/type_path.h"

namespace mirevo_web::pane_relay {
namespace {

// The error codes and caller checks that the relay shares with the layout.
using namespace pane_common;

// The defaulted == lets a whole record (target, event name and written envelope) be compared in
// one EXPECT_EQ.
struct Emitted {
  std::string target;
  std::string event;
  std::string payload;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

struct Recorder {
  std::vector<Emitted> sent;
  std::optional<std::string> failure;
  // The returned function captures this, so the Recorder must outlive every RelayEmit it hands
  // out; all of them append to the same sent list.
  RelayEmit emit() {
    return [this](const std::string& target, const std::string& event,
                  RelayEnvelope&& envelope) -> Status {
      // The emit is recorded before the failure is returned, so a failing emit still counts in
      // sent (EmitFailureTextPassesThrough expects 2).
      sent.push_back({target, event, write_relay_envelope(envelope)});
      if (failure) return unexpected(*failure);
      return {};
    };
  }
};

// The message defaults to 1, so most tests only choose instance and epoch.
RelayEnvelope envelope(const std::string& instance, uint64_t epoch, Json message = 1) {
  return RelayEnvelope{instance, epoch, std::move(message)};
}

// Maps success to "ok", so a table can compare every outcome as one string.
std::string error_of(const Status& status) { return status ? "ok" : status.error(); }

// native_on sends to_host to "main-host" and native_off sends it to "main", as
// ToHostGoesToTheHostPageOfTheHostingMode shows.
constexpr PaneHosting native_on{true};
constexpr PaneHosting native_off{false};

class Relay : public testing::Test {
 protected:
  // The switch is cleared so relay calls in these tests never write a debug log, whatever TMPDIR
  // is.
  void SetUp() override { unsetenv(kRelayDebugSwitch); }
  PaneRelayState state;
  Recorder recorder;
};

TEST(ErrorCodes, Spelling) {
  // Each constant is pinned to its literal text. The loop walks codes and indexes spelled in step,
  // so both arrays must keep the same order and length.
  const std::string_view codes[] = {kPaneRelayNotHost,
                                    kPaneRelayUnbound,
                                    kPaneRelayStaleEpoch,
                                    kPaneRelayLabelMismatch,
                                    kPaneLayoutHostNotFound,
                                    kPaneLayoutInvalidMetrics,
                                    kPaneLayoutInvalidMode,
                                    kPaneWebviewInvalidLabel,
                                    kPaneWebviewInvalidUrl,
                                    kPaneWebviewInvalidAction,
                                    kPaneWebviewInvalidBounds,
                                    kPaneWebviewNotFound,
                                    kPaneWebviewCreateChannelClosed};
  const char* spelled[] = {"PANE_RELAY_NOT_HOST",
                           "PANE_RELAY_UNBOUND",
                           "PANE_RELAY_STALE_EPOCH",
                           "PANE_RELAY_LABEL_MISMATCH",
                           "PANE_LAYOUT_HOST_NOT_FOUND",
                           "PANE_LAYOUT_INVALID_METRICS",
                           "PANE_LAYOUT_INVALID_MODE",
                           "PANE_WEBVIEW_INVALID_LABEL",
                           "PANE_WEBVIEW_INVALID_URL",
                           "PANE_WEBVIEW_INVALID_ACTION",
                           "PANE_WEBVIEW_INVALID_BOUNDS",
                           "PANE_WEBVIEW_NOT_FOUND",
                           "PANE_WEBVIEW_CREATE_CHANNEL_CLOSED"};
  for (size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(codes[i], spelled[i]);
}

// A lookup before registration ends the process naming the type by these paths.
TEST(ManagedState, TypePaths) {
  // type_path yields the fully qualified name, namespaces included.
  EXPECT_EQ(window_shell::type_path<PaneRelayState>(), "mirevo_web::pane_relay::PaneRelayState");
  EXPECT_EQ(window_shell::type_path<native_layout::NativeWebviewLayoutManager>(),
            "mirevo_web::native_layout::NativeWebviewLayoutManager");
}

TEST(CallerChecks, HostCaller) {
  EXPECT_TRUE(require_host_caller("main"));
  // Only the exact bytes "main" pass: a different case, a suffix, an empty label and a leading
  // space are all refused.
  for (const char* label : {"Main", "main2", "main-host", "pane-a", "", " main"}) {
    Status result = require_host_caller(label);
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error(), "PANE_RELAY_NOT_HOST");
  }
}

TEST(CallerChecks, PaneLabel) {
  // The test is a case-sensitive "pane-" prefix: the bare prefix passes, and anything after it,
  // spaces included, is allowed.
  for (const char* label : {"pane-", "pane-a", "pane-Main host"}) {
    EXPECT_TRUE(has_pane_prefix(label)) << label;
    EXPECT_TRUE(require_pane_label(label)) << label;
  }
  // Rows that fail the prefix check are refused with the invalid-label code rather than the
  // not-host code.
  for (const char* label : {"pane", "Pane-a", "PANE-a", "pane_a", "", "xpane-a"}) {
    EXPECT_FALSE(has_pane_prefix(label)) << label;
    Status result = require_pane_label(label);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "PANE_WEBVIEW_INVALID_LABEL");
  }
}

TEST_F(Relay, BindRules) {
  // The refused call leaves bindings empty, so the caller is checked before anything is stored.
  EXPECT_EQ(error_of(pane_relay_bind("Main", state, "A", 5, "pane-a")), "PANE_RELAY_NOT_HOST");
  EXPECT_TRUE(state.bindings.empty());
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  // A lower epoch is refused, and the binding keeps its old label and epoch.
  EXPECT_EQ(error_of(pane_relay_bind("main", state, "A", 3, "pane-b")), "PANE_RELAY_STALE_EPOCH");
  EXPECT_EQ(state.bindings.at("A").label, "pane-a");
  EXPECT_EQ(state.bindings.at("A").epoch, 5u);
  // An equal epoch rebinds, replacing the label.
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-b"));
  EXPECT_EQ(state.bindings.at("A").label, "pane-b");
  // bind does not check the label's form; a higher epoch replaces both label and epoch.
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 9, "anything, not even a pane"));
  EXPECT_EQ(state.bindings.at("A").label, "anything, not even a pane");
  EXPECT_EQ(state.bindings.at("A").epoch, 9u);
  // Instances are independent: a new one may start at epoch 0 while A stays at 9.
  ASSERT_TRUE(pane_relay_bind("main", state, "B", 0, "pane-c"));
  EXPECT_EQ(state.bindings.size(), 2u);
}

TEST_F(Relay, UnbindRules) {
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  EXPECT_EQ(error_of(pane_relay_unbind("pane-a", state, "A", 5)), "PANE_RELAY_NOT_HOST");
  EXPECT_EQ(state.bindings.count("A"), 1u);
  // Only the exact bound epoch removes the binding. Lower or higher epochs still answer ok but
  // leave it in place.
  EXPECT_TRUE(pane_relay_unbind("main", state, "A", 4));
  EXPECT_EQ(state.bindings.count("A"), 1u);
  EXPECT_TRUE(pane_relay_unbind("main", state, "A", 6));
  EXPECT_EQ(state.bindings.count("A"), 1u);
  EXPECT_TRUE(pane_relay_unbind("main", state, "A", 5));
  EXPECT_EQ(state.bindings.count("A"), 0u);
  // Unbinding what is already gone, or was never bound, also answers ok.
  EXPECT_TRUE(pane_relay_unbind("main", state, "A", 5));
  EXPECT_TRUE(pane_relay_unbind("main", state, "never", 0));
}

TEST_F(Relay, ToHostEpochTable) {
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  struct Row {
    uint64_t epoch;
    const char* answer;
  };
  // Toward the host, 0 and the bound epoch 5 pass; both 4 and 6 are stale, so a newer epoch is
  // refused too.
  const Row rows[] = {
      {0, "ok"}, {5, "ok"}, {4, "PANE_RELAY_STALE_EPOCH"}, {6, "PANE_RELAY_STALE_EPOCH"}};
  for (const Row& row : rows) {
    // Cleared per row, so each row sees only its own emit.
    recorder.sent.clear();
    EXPECT_EQ(error_of(pane_relay_to_host("pane-a", native_on, recorder.emit(), state,
                                          envelope("A", row.epoch))),
              row.answer)
        << row.epoch;
    // The envelope goes out with the epoch the guest sent, so row 0 is emitted with "epoch":0, not
    // the bound 5.
    if (std::string(row.answer) == "ok") {
      ASSERT_EQ(recorder.sent.size(), 1u);
      EXPECT_EQ(recorder.sent[0], (Emitted{"main-host", "pane-relay-host",
                                           R"({"instanceId":"A","epoch":)" +
                                               std::to_string(row.epoch) + R"(,"message":1})"}));
    } else {
      EXPECT_TRUE(recorder.sent.empty());
    }
  }
}

TEST_F(Relay, ToHostGoesToTheHostPageOfTheHostingMode) {
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  ASSERT_TRUE(pane_relay_to_host("pane-a", native_off, recorder.emit(), state, envelope("A", 5)));
  ASSERT_TRUE(pane_relay_to_host("pane-a", native_on, recorder.emit(), state, envelope("A", 5)));
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[0].target, "main");
  EXPECT_EQ(recorder.sent[1].target, "main-host");
  // A refused one goes nowhere, in either mode.
  EXPECT_FALSE(pane_relay_to_host("pane-a", native_off, recorder.emit(), state, envelope("A", 4)));
  // The refused call in native_off mode added nothing, so the count stays at 2.
  EXPECT_EQ(recorder.sent.size(), 2u);
}

TEST_F(Relay, ToHostLabelComparedBeforeEpoch) {
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  // Every epoch, the bound one included, gives the label error rather than the stale one, so the
  // label is compared first.
  for (uint64_t epoch : {0u, 4u, 5u, 6u}) {
    EXPECT_EQ(error_of(pane_relay_to_host("pane-b", native_on, recorder.emit(), state,
                                          envelope("A", epoch))),
              "PANE_RELAY_LABEL_MISMATCH");
  }
  // Exact bytes: another case or a window label is not the pane.
  EXPECT_EQ(
      error_of(pane_relay_to_host("Pane-a", native_on, recorder.emit(), state, envelope("A", 5))),
      "PANE_RELAY_LABEL_MISMATCH");
  // Even "main" is a label mismatch here: to_host applies no host-caller rule, only the bound
  // label.
  EXPECT_EQ(
      error_of(pane_relay_to_host("main", native_on, recorder.emit(), state, envelope("A", 5))),
      "PANE_RELAY_LABEL_MISMATCH");
  // No refused call reached the emitter.
  EXPECT_TRUE(recorder.sent.empty());
}

// With nothing bound, both directions answer unbound and emit nothing.
TEST_F(Relay, UnboundInstance) {
  EXPECT_EQ(
      error_of(pane_relay_to_host("pane-a", native_on, recorder.emit(), state, envelope("A", 0))),
      "PANE_RELAY_UNBOUND");
  EXPECT_EQ(error_of(pane_relay_to_guest("main", recorder.emit(), state, envelope("A", 0))),
            "PANE_RELAY_UNBOUND");
  EXPECT_TRUE(recorder.sent.empty());
}

TEST_F(Relay, ToGuestEpochTable) {
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  // Only the host may send toward a guest, even for a correctly bound instance.
  EXPECT_EQ(error_of(pane_relay_to_guest("pane-a", recorder.emit(), state, envelope("A", 5))),
            "PANE_RELAY_NOT_HOST");
  // Toward the guest the epoch must equal the bound one; unlike to_host, 0 is no wildcard.
  for (uint64_t epoch : {0u, 4u, 6u}) {
    EXPECT_EQ(error_of(pane_relay_to_guest("main", recorder.emit(), state, envelope("A", epoch))),
              "PANE_RELAY_STALE_EPOCH")
        << epoch;
  }
  EXPECT_TRUE(recorder.sent.empty());
  // The written envelope lists instanceId, epoch, then message, and sorts the message's keys at
  // every depth: {"d":1,"c":0} becomes {"c":0,"d":1}.
  Json message = Json::parse(R"({"b":2,"a":{"d":1,"c":0}})");
  ASSERT_TRUE(pane_relay_to_guest("main", recorder.emit(), state, envelope("A", 5, message)));
  ASSERT_EQ(recorder.sent.size(), 1u);
  EXPECT_EQ(recorder.sent[0],
            (Emitted{"pane-a", "pane-relay-guest",
                     R"({"instanceId":"A","epoch":5,"message":{"a":{"c":0,"d":1},"b":2}})"}));
}

TEST_F(Relay, EmitFailureTextPassesThrough) {
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 5, "pane-a"));
  // The emitter's error text comes back to the caller unchanged in both directions.
  recorder.failure = "event name is not valid";
  EXPECT_EQ(
      error_of(pane_relay_to_host("pane-a", native_on, recorder.emit(), state, envelope("A", 0))),
      "event name is not valid");
  EXPECT_EQ(error_of(pane_relay_to_guest("main", recorder.emit(), state, envelope("A", 5))),
            "event name is not valid");
  // Both failing emits were still attempted, so the checks passed and only the emit failed.
  EXPECT_EQ(recorder.sent.size(), 2u);
}

// No pane exists in this state at all, yet to_guest emits to the stored label: a binding is not
// tied to a live pane.
TEST_F(Relay, BindingSurvivesLabelWithoutPane) {
  ASSERT_TRUE(pane_relay_bind("main", state, "A", 1, "pane-gone"));
  ASSERT_TRUE(pane_relay_to_guest("main", recorder.emit(), state, envelope("A", 1)));
  EXPECT_EQ(recorder.sent.at(0).target, "pane-gone");
}

TEST(BoundsSequences, RevisionRule) {
  BoundsSequences sequences;
  // A label seen for the first time accepts any number, 0 included.
  EXPECT_TRUE(accept_newer_bounds_sequence(sequences, "pane-a", 0));
  // Only a number strictly greater than the last accepted one passes, so repeats and lower numbers
  // are refused.
  EXPECT_FALSE(accept_newer_bounds_sequence(sequences, "pane-a", 0));
  EXPECT_TRUE(accept_newer_bounds_sequence(sequences, "pane-a", 5));
  EXPECT_FALSE(accept_newer_bounds_sequence(sequences, "pane-a", 5));
  EXPECT_FALSE(accept_newer_bounds_sequence(sequences, "pane-a", 4));
  EXPECT_TRUE(accept_newer_bounds_sequence(sequences, "pane-a", 6));
  EXPECT_EQ(sequences.at("pane-a"), 6u);
  EXPECT_TRUE(accept_newer_bounds_sequence(sequences, "pane-b", 1));
  // Forgetting a label lets it start over from any number, and forgetting an unknown label is
  // harmless.
  forget_bounds_sequence(sequences, "pane-a");
  forget_bounds_sequence(sequences, "pane-unknown");
  EXPECT_EQ(sequences.count("pane-a"), 0u);
  EXPECT_TRUE(accept_newer_bounds_sequence(sequences, "pane-a", 1));
  // pane-b kept its own count through pane-a's changes.
  EXPECT_EQ(sequences.at("pane-b"), 1u);
}

TEST(BoundsSequences, LockedForms) {
  PaneRelayState state;
  // These forms keep their counts in state.bounds_sequences, the same map the unlocked functions
  // use.
  EXPECT_TRUE(accept_bounds_revision(state, "pane-a", 5));
  EXPECT_FALSE(accept_bounds_revision(state, "pane-a", 5));
  forget_bounds_revision(state, "pane-a");
  EXPECT_TRUE(accept_bounds_revision(state, "pane-a", 5));
  // The lock is taken before reading the map directly.
  auto lock = lock_relay_state(state);
  EXPECT_EQ(state.bounds_sequences.at("pane-a"), 5u);
}

TEST(RequireValidBounds, AbsentIsRefused) {
  auto absent = require_valid_bounds(std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "PANE_WEBVIEW_INVALID_BOUNDS");
  // Only absence is refused: a present negative value comes back unchanged.
  EXPECT_EQ(require_valid_bounds(-3.5).value(), -3.5);
}

}  // namespace
}  // namespace mirevo_web::pane_relay
