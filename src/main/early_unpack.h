// The first start-up run's unpacker, started from main() before GTK and WebKit are built so
// that the two overlap. The run takes it over only when everything the unpacker was started
// with is still what the run itself would start it with.
#pragma once

#include <filesystem>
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

// Only while the process is single-threaded (the environment is read unguarded). `executable`
// is the shell's own path. None when the run would fail before the unpacker or the spawn
// fails: the run then meets that failure itself, in its place.
std::optional<EarlyUnpack> start_early_unpack(const std::filesystem::path& executable);

// The early unpacker's outcome when its program, payload directory, working directory and
// environment are this run's; otherwise it is waited out, its answer dropped, and none.
std::optional<Result<runtime_payload::UnpackResult, runtime_payload::RuntimePayloadError>>
adopt_early_unpack(EarlyUnpack early, const std::filesystem::path& node,
                   const std::filesystem::path& payload_dir);

}  // namespace mirevo_web
