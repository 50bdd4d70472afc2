/*
 * Turns a server's failed start or unexpected exit into a Chinese title and detail pair for the
 * start page. describe_start_error picks its text by dispatching on the error variant through an
 * Overloaded visitor, with one lambda per case. Both public functions share exit_status_text and
 * stderr_tail_text, so an early exit and a later one report the status and the error output in the
 * same way.
 */
#include "main/failure_texts.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "main/testing.h"

namespace mirevo_web {
namespace {

// Merges the lambdas into one callable whose operator() overloads std::visit chooses from; the
// deduction guide below lets it be built straight from the lambdas.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A saturating float-to-unsigned conversion: NaN and negatives give 0.
uint64_t saturating_u64(double value) {
  // Negated so NaN lands here too, since every comparison with NaN is false.
  if (!(value > 0.0)) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// "退出码 {}", or "未知退出码" for a server that a signal ended or that never started.
std::string exit_status_text(const std::optional<int32_t>& exit_code) {
  return exit_code ? "退出码 " + std::to_string(*exit_code) : std::string("未知退出码");
}

// The trimmed standard-error tail after its heading, or nothing when it is empty.
std::string stderr_tail_text(std::string_view stderr_tail) {
  std::string_view tail = trim_unicode(stderr_tail);
  // A tail that is only whitespace adds nothing, not even the heading.
  return tail.empty() ? std::string() : "\n\n错误输出：\n" + std::string(tail);
}

}  // namespace

uint64_t timeout_whole_seconds(uint64_t timeout_ms) {
  // std::round takes halves away from zero: 1500 ms gives 2, 1499 ms gives 1.
  return saturating_u64(std::round(static_cast<double>(timeout_ms) / 1000.0));
}

std::pair<std::string, std::string> describe_start_error(
    const server_supervisor::ServerStartError& error) {
  return std::visit(
      Overloaded{
          [](const server_supervisor::PortUnavailable& e) {
            return std::pair<std::string, std::string>(
                "无法启动：端口不可用",
                "本地服务器找不到可用端口（从 " + std::to_string(e.first_port) +
                    " 起的一段范围均被占用）。\n请关闭占用端口的程序后重试。");
          },
          [](const server_supervisor::NotReady& e) {
            return std::pair<std::string, std::string>(
                "启动超时",
                "本地服务器在 " + std::to_string(timeout_whole_seconds(e.timeout_ms)) + " 秒（" +
                    std::to_string(e.timeout_ms) +
                    "ms）内未就绪。\n请重试；若反复超时，可能是本机资源紧张或产物损坏。");
          },
          [](const server_supervisor::ExitedEarly& e) {
            return std::pair<std::string, std::string>(
                "本地服务器启动失败", "本地服务器在就绪前退出（" + exit_status_text(e.exit_code) +
                                          "）。" + stderr_tail_text(e.stderr_tail));
          },
      },
      error);
}

std::pair<std::string, std::string> describe_server_exit(const ExitStatus& status,
                                                         std::string_view stderr_tail) {
  return {"本地服务器已退出", "本地服务器意外退出（" + exit_status_text(status.code) + "）。" +
                                  stderr_tail_text(stderr_tail)};
}

}  // namespace mirevo_web
