// The first start-up run's unpacker, started from main() before GTK and WebKit are built so
// that the two overlap. The run takes it over only when everything the unpacker was started
// with is still what the run itself would start it with.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime_payload/runtime_payload.h"

namespace mirevo_web {

struct EarlyUnpack {
  std::filesystem::path node;
  std::filesystem::path payload_dir;
  std::filesystem::path working_dir;
  std::vector<std::string> environment;  // the child's "NAME=value" entries, sorted
  runtime_payload::RunningUnpacker running;
};

using UnpackOutcome = Result<runtime_payload::UnpackResult, runtime_payload::RuntimePayloadError>;

// Only before anything else writes the environment (it is read unguarded). `executable` is the
// shell's own path; the unpacker is entered in `running` until its reap. None when the run
// would fail before the unpacker or the spawn fails: the run then meets that failure itself,
// in its place.
std::optional<EarlyUnpack> start_early_unpack(
    const std::filesystem::path& executable,
    const std::shared_ptr<runtime_payload::RunningUnpackers>& running = nullptr);

// The start-up run's unpacking: the early unpacker's outcome when the run may take it, else a
// fresh unpacker's. A runtime that a dropped early unpacker unpacked was still unpacked by this
// start, so the fresh answer naming the same directory counts as "unpacked".
UnpackOutcome unpack_for_run(std::optional<EarlyUnpack> early, const std::filesystem::path& node,
                             const std::filesystem::path& payload_dir,
                             const std::shared_ptr<runtime_payload::RunningUnpackers>& running);

}  // namespace mirevo_web
