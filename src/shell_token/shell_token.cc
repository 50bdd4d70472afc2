/*
 * Makes the process-wide shell token once. get_shell_token keeps the first result of
 * init_shell_token, which takes a valid MIREVO_WEB_SHELL_TOKEN value or else 32 bytes from
 * getrandom(2), falling back to /dev/urandom, written as 64 lower-case hex digits. When neither
 * source gives entropy, the program aborts.
 */
#include "shell_token/shell_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/env.h"
#include "base/eprint.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "shell_token/testing.h"

namespace mirevo_web::shell_token {
namespace {

constexpr size_t kTokenBytes = 32;

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Fills the buffer from getrandom(2); 0 or the errno that stopped it.
int fill_from_getrandom(uint8_t* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = ::getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    filled += static_cast<size_t>(got);
  }
  return 0;
}

// Same contract as fill_from_getrandom. A read of 0 before the buffer is full means the device
// ended early, which is reported as EIO.
int fill_from_urandom(uint8_t* buffer, size_t size) {
  UniqueFd fd;
  do {
    fd.reset(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return errno;
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = ::read(fd.get(), buffer + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return EIO;
    filled += static_cast<size_t>(got);
  }
  return 0;
}

std::string random_token() {
  uint8_t bytes[kTokenBytes];
  int error = fill_from_getrandom(bytes, sizeof bytes);
  // Kernels or sandboxes without getrandom(2) still offer the device.
  if (error != 0) error = fill_from_urandom(bytes, sizeof bytes);
  if (error != 0) {
    eprint_line(std::string("无法获取系统熵源以生成 shell token: ") + os_error_text(error));
    std::abort();
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(kTokenBytes * 2);
  // Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so 32 bytes give 64
  // characters.
  for (uint8_t byte : bytes) {
    token.push_back(kDigits[byte >> 4]);
    token.push_back(kDigits[byte & 0x0F]);
  }
  return token;
}

}  // namespace

std::optional<std::string> token_from_env_value(std::string_view value) {
  std::string_view trimmed = trim_unicode(value);
  // The length is checked after trimming, so surrounding whitespace is accepted. A value of 63 or
  // 65 digits is rejected, not padded or cut.
  if (trimmed.size() != kTokenBytes * 2) return std::nullopt;
  std::string token;
  token.reserve(trimmed.size());
  for (char c : trimmed) {
    if (!is_ascii_hex_digit(c)) return std::nullopt;
    // Upper-case digits are lowered, so "AB…" and "ab…" give the same token, spelled as a random
    // one would be.
    token.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return token;
}

std::string init_shell_token() {
  if (auto value = env_var("MIREVO_WEB_SHELL_TOKEN")) {
    if (auto token = token_from_env_value(*value)) return *token;
  }
  return random_token();
}

const std::string& get_shell_token() {
  // Never destroyed: threads still running while the process exits may read it.
  static const auto* token = new std::string(init_shell_token());
  return *token;
}

}  // namespace mirevo_web::shell_token
