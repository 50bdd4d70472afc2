// The pieces of the start-up road and of the command dispatch that the tests check one by one;
// the product reaches them only through the setup hook, the start-up run and the dispatch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "main/dispatch.h"
#include "main/early_unpack.h"

namespace mirevo_web {

// Milliseconds as whole seconds: nearest, halves away from zero, saturating to the u64 range.
uint64_t timeout_whole_seconds(uint64_t timeout_ms);

struct AdoptedUnpack {
  // The early unpacker's outcome, when the run may take it.
  std::optional<UnpackOutcome> outcome;
  // When its answer was dropped: the runtime directory it unpacked, if it did.
  std::optional<std::string> dropped_unpacked_dir;
};

// The early unpacker's outcome when its program, payload directory, working directory and
// environment are this run's; otherwise it is waited out and its answer dropped.
AdoptedUnpack adopt_early_unpack(EarlyUnpack early, const std::filesystem::path& node,
                                 const std::filesystem::path& payload_dir);

// The read end of the self-pipe that SIGTERM and SIGINT are written into.
struct SignalReceiver {
  UniqueFd read_end;
};

// Waits for the first routed signal and answers the lowest number among those that have
// arrived by then. Later signals are no longer written anywhere.
int wait_signal(SignalReceiver& receiver);

// "[\"main\"]": labels in double quotes, separated by ", ".
std::string webview_label_list_text(const std::vector<std::string>& labels);

// The thread that answers the program's command of this name; none for any other name.
std::optional<CommandThread> own_command_thread(std::string_view name);

// A failing check names the thread, not its bytes.
inline void PrintTo(CommandThread thread, std::ostream* out) {
  *out << (thread == CommandThread::Main ? "Main" : "Worker");
}

}  // namespace mirevo_web
