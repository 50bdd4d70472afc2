// The shell's side of the product's unpacker: run "unpack.mjs", read its one-line JSON answer,
// and start the detached clean-up run after a good start.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace mirevo_web::runtime_payload {

struct RuntimePayloadError {
  std::string code;
  std::string message;

  // For a message that was just formatted.
  static RuntimePayloadError make(std::string code, std::string message);
  // For a fixed message or one taken from the unpacker's answer.
  static RuntimePayloadError from_text(std::string_view code, std::string_view message);
};

struct UnpackResult {
  std::string server_js;
  std::string runtime_root;
  std::string runtime_dir;
  bool unpacked = false;
};

// An unpacker that has been started and whose answer has not been read yet.
struct RunningUnpacker {
  SpawnedProcess process;
};

// Starts the unpacker with the shell's working directory and environment, less `env_remove`.
Result<RunningUnpacker, RuntimePayloadError> start_unpacker(
    const std::filesystem::path& node, const std::filesystem::path& payload_dir,
    std::vector<std::string> env_remove = {});

// Reads the answer to its end, waits for the unpacker and accepts or refuses the answer.
Result<UnpackResult, RuntimePayloadError> finish_unpacker(RunningUnpacker running);

// Runs the unpacker to its end and accepts or refuses its answer.
Result<UnpackResult, RuntimePayloadError> unpack_runtime_payload(
    const std::filesystem::path& node, const std::filesystem::path& payload_dir);

// The member's text when `value` is an object whose member `key` is a JSON string.
Result<std::string, RuntimePayloadError> require_unpack_string_field(const nlohmann::json& value,
                                                                     std::string_view key);

// The code's fixed explanation ("解包运行时失败。" for unknown codes).
std::string payload_error_explanation(std::string_view code);

// (title, detail) of the start-up failure.
std::pair<std::string, std::string> describe_payload_error(const RuntimePayloadError& error);

// Starts "unpack.mjs --gc" detached with null standard streams; a failure is only printed.
void spawn_runtime_gc(const std::filesystem::path& node, const std::filesystem::path& payload_dir,
                      std::string_view runtime_root, std::string_view runtime_dir);

}  // namespace mirevo_web::runtime_payload
