/*
 * Starts the runtime payload's unpacker early and later decides whether the start-up run may adopt
 * its result. start_early_unpack records the node path, the payload directory, the working
 * directory and the sorted child environment, which is taken without the variable that GDK
 * removes. It keeps that record beside the running unpacker. adopt_early_unpack always finishes
 * the unpacker first, then compares the record with what the run would use now. unpack_for_run
 * takes the adopted outcome or spawns a fresh unpacker.
 */
#include "main/early_unpack.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "app_context/app_context.h"
#include "base/process.h"
#include "main/testing.h"
#include "window_shell/app.h"

namespace mirevo_web {
namespace {

// GDK takes the launcher's start-up notification id out of the environment when it opens the
// display, before the run starts; the early unpacker must not see it either.
constexpr std::string_view kTakenByGdk = "DESKTOP_STARTUP_ID";

// What an unpacker spawned now, less `env_remove`, would get, in a comparable order.
std::vector<std::string> sorted_child_environment(std::vector<std::string> env_remove = {}) {
  // Sorted so that the comparison ignores the order in which entries were set.
  SpawnOptions options;
  options.env_remove = std::move(env_remove);
  std::vector<std::string> entries = child_environment(options);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::optional<std::filesystem::path> working_directory() {
  // The error_code overload reports failure without throwing; failure gives nullopt.
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace

std::optional<EarlyUnpack> start_early_unpack(
    const std::filesystem::path& executable,
    const std::shared_ptr<runtime_payload::RunningUnpackers>& running) {
  // Without a parent directory there is no place to find node beside the executable.
  if (!executable.has_parent_path()) return std::nullopt;
  auto resource_dir = window_shell::resource_dir_of(app_context::package_name(), executable);
  auto cwd = working_directory();
  // Either lookup failing gives no early unpacker, leaving the run to meet that failure itself.
  if (!resource_dir || !cwd) return std::nullopt;

  EarlyUnpack early;
  early.node = executable.parent_path() / "node";
  early.payload_dir = *resource_dir / "payload";
  early.working_dir = std::move(*cwd);
  // The same list is removed from the recorded environment and passed to the unpacker, so the
  // record matches what the child was given.
  std::vector<std::string> withheld = {std::string(kTakenByGdk)};
  early.environment = sorted_child_environment(withheld);
  auto started =
      runtime_payload::start_unpacker(early.node, early.payload_dir, std::move(withheld), running);
  if (!started) return std::nullopt;
  early.running = std::move(*started);
  return early;
}

AdoptedUnpack adopt_early_unpack(EarlyUnpack early, const std::filesystem::path& node,
                                 const std::filesystem::path& payload_dir) {
  // Finished before the comparison, so the early unpacker is reaped even when its result is
  // dropped.
  auto outcome = runtime_payload::finish_unpacker(std::move(early.running));
  if (early.node != node || early.payload_dir != payload_dir ||
      working_directory() != early.working_dir || sorted_child_environment() != early.environment) {
    AdoptedUnpack dropped;
    // The directory is kept only when the early run really unpacked; an error or an
    // already-unpacked runtime keeps nothing.
    if (outcome && outcome->unpacked) dropped.dropped_unpacked_dir = outcome->runtime_dir;
    return dropped;
  }
  return AdoptedUnpack{std::move(outcome), std::nullopt};
}

UnpackOutcome unpack_for_run(std::optional<EarlyUnpack> early, const std::filesystem::path& node,
                             const std::filesystem::path& payload_dir,
                             const std::shared_ptr<runtime_payload::RunningUnpackers>& running) {
  AdoptedUnpack adopted;
  // With no early unpacker, `adopted` stays empty and a fresh unpack follows.
  if (early) adopted = adopt_early_unpack(std::move(*early), node, payload_dir);
  if (adopted.outcome) return std::move(*adopted.outcome);
  auto fresh = runtime_payload::unpack_runtime_payload(node, payload_dir, running);
  // If the dropped early unpacker unpacked directory D, the fresh one finds D already in place and
  // reports it as not unpacked. Because the directories match, the result is marked unpacked after
  // all.
  if (fresh && adopted.dropped_unpacked_dir == fresh->runtime_dir) fresh->unpacked = true;
  return fresh;
}

}  // namespace mirevo_web
