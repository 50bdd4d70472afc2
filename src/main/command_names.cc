/*
 * Maps an incoming command name to the program's own command set, switching on byte length so each
 * name is compared only against the at most three names of that length.
 */
#include "main/command_names.h"

namespace mirevo_web {

std::optional<OwnCommand> recognize_own_command(std::string_view name) {
  // Example: "retry" has 5 bytes and is compared with one name; "quit_" also has 5 bytes, fails
  // that comparison and gives none.
  switch (name.size()) {
    case 4:
      if (name == "quit") return OwnCommand::Quit;
      break;
    case 5:
      if (name == "retry") return OwnCommand::Retry;
      break;
    case 14:
      if (name == "pick_directory") return OwnCommand::PickDirectory;
      break;
    case 15:
      // Three names share 15 bytes, so each is compared in turn; comparisons are exact, so
      // "Load_credential" gives none.
      if (name == "load_credential") return OwnCommand::LoadCredential;
      if (name == "sync_credential") return OwnCommand::SyncCredential;
      if (name == "pane_relay_bind") return OwnCommand::PaneRelayBind;
      break;
    case 16:
      if (name == "store_credential") return OwnCommand::StoreCredential;
      if (name == "clear_credential") return OwnCommand::ClearCredential;
      break;
    case 17:
      if (name == "pane_relay_unbind") return OwnCommand::PaneRelayUnbind;
      break;
    case 18:
      if (name == "pane_relay_to_host") return OwnCommand::PaneRelayToHost;
      break;
    case 19:
      if (name == "pane_relay_to_guest") return OwnCommand::PaneRelayToGuest;
      break;
    case 20:
      if (name == "pane_webview_cleanup") return OwnCommand::PaneWebviewCleanup;
      if (name == "pane_layout_set_mode") return OwnCommand::PaneLayoutSetMode;
      break;
    case 21:
      if (name == "pane_webview_hide_all") return OwnCommand::PaneWebviewHideAll;
      if (name == "pane_layout_is_native") return OwnCommand::PaneLayoutIsNative;
      break;
    case 23:
      if (name == "pane_layout_set_metrics") return OwnCommand::PaneLayoutSetMetrics;
      if (name == "pane_layout_debug_state") return OwnCommand::PaneLayoutDebugState;
      break;
    case 26:
      if (name == "pane_webview_window_create") return OwnCommand::PaneWebviewWindowCreate;
      break;
    case 27:
      if (name == "pane_webview_window_control") return OwnCommand::PaneWebviewWindowControl;
      break;
    // Any length with no own command, 0 included, answers none without a single comparison.
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace mirevo_web
