// The dispatch takes exactly the program's 19 names and declines everything else.
#include "main/command_names.h"

#include <gtest/gtest.h>

#include <string>

namespace mirevo_web {
namespace {

struct NamedCommand {
  const char* name;
  OwnCommand command;
};

// Both tests below walk this table, so a new command needs a row here and a matching change to the
// count of 19 checked in the first test.
const NamedCommand kOwnCommands[] = {
    {"quit", OwnCommand::Quit},
    {"retry", OwnCommand::Retry},
    {"pick_directory", OwnCommand::PickDirectory},
    {"load_credential", OwnCommand::LoadCredential},
    {"store_credential", OwnCommand::StoreCredential},
    {"clear_credential", OwnCommand::ClearCredential},
    {"sync_credential", OwnCommand::SyncCredential},
    {"pane_relay_bind", OwnCommand::PaneRelayBind},
    {"pane_relay_unbind", OwnCommand::PaneRelayUnbind},
    {"pane_relay_to_host", OwnCommand::PaneRelayToHost},
    {"pane_relay_to_guest", OwnCommand::PaneRelayToGuest},
    {"pane_webview_window_create", OwnCommand::PaneWebviewWindowCreate},
    {"pane_webview_window_control", OwnCommand::PaneWebviewWindowControl},
    {"pane_webview_hide_all", OwnCommand::PaneWebviewHideAll},
    {"pane_webview_cleanup", OwnCommand::PaneWebviewCleanup},
    {"pane_layout_set_mode", OwnCommand::PaneLayoutSetMode},
    {"pane_layout_set_metrics", OwnCommand::PaneLayoutSetMetrics},
    {"pane_layout_is_native", OwnCommand::PaneLayoutIsNative},
    {"pane_layout_debug_state", OwnCommand::PaneLayoutDebugState},
};

TEST(RecognizeOwnCommand, TakesEachOfTheNineteenNames) {
  // The size check is separate from the loop, so a dropped or duplicated row fails here even when
  // every remaining row still maps correctly.
  EXPECT_EQ(std::size(kOwnCommands), 19u);
  for (const auto& own : kOwnCommands) {
    // Each failure message carries the name, because the loop would otherwise report only the enum
    // values that differ.
    EXPECT_EQ(recognize_own_command(own.name), own.command) << own.name;
  }
}

TEST(RecognizeOwnCommand, DeclinesNearMisses) {
  for (const auto& own : kOwnCommands) {
    std::string name = own.name;
    std::string upper_first = name;
    // Shifting from 'a' to 'A' upper-cases only a lowercase ASCII letter; every name in the table
    // starts and ends with one, so both variants really differ from the name in exactly one byte.
    upper_first[0] = static_cast<char>(upper_first[0] - 'a' + 'A');
    std::string upper_last = name;
    upper_last.back() = static_cast<char>(upper_last.back() - 'a' + 'A');
    // The cases cover case changes, padding on either side, one character added, one dropped from
    // either end, a trailing NUL and a trailing newline; name + '\0' adds the NUL as a real byte
    // of the std::string, so a match that stopped at a C-string terminator would wrongly take it.
    const std::string near_misses[] = {
        upper_first,    upper_last,  name + " ",  " " + name,
        name + "s",     name + "_",  "x" + name,  name.substr(0, name.size() - 1),
        name.substr(1), name + '\0', name + "\n",
    };
    for (const auto& miss : near_misses) {
      EXPECT_EQ(recognize_own_command(miss), std::nullopt) << "'" << miss << "'";
    }
  }
}

// Besides case and spelling slips, these include plugin-style command names and hyphenated,
// camel-cased or pluralised forms of the real names, none of which may be mistaken for one of
// them.
TEST(RecognizeOwnCommand, DeclinesOtherNames) {
  const char* others[] = {"",
                          "Quit",
                          "QUIT",
                          "quit ",
                          "quitt",
                          "plugin:event|listen",
                          "plugin:dialog|open",
                          "pane_relay_binds",
                          "pane-relay-bind",
                          "paneRelayBind",
                          "load-credential",
                          "sync_credentials",
                          "pane_layout_set_modes",
                          "pane_webview_window_closer"};
  for (const char* name : others) {
    EXPECT_EQ(recognize_own_command(name), std::nullopt) << "'" << name << "'";
  }
}

}  // namespace
}  // namespace mirevo_web
