#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/process.h"

namespace server_road_test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;
  std::filesystem::current_path(old_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_to_end(const mirevo_web::UniqueFd& fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    auto got = mirevo_web::read_fd(fd.get(), buffer, sizeof buffer);
    if (!got || *got == 0) return text;
    text.append(buffer, *got);
  }
}

bool process_gone(pid_t pid) {
  // read_file never throws: a process reaped between the open and the read fails the read.
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

mirevo_web::UniqueFd listen_on(uint16_t port) {
  mirevo_web::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    fd.reset();
  }
  return fd;
}

uint16_t find_listening_range(size_t count, std::vector<mirevo_web::UniqueFd>& listeners) {
  std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                      static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<uint16_t>(20000 + random() % 30000);
    listeners.clear();
    bool all = true;
    for (size_t i = 0; i < count && all; ++i) {
      auto fd = listen_on(static_cast<uint16_t>(base + i));
      all = fd.valid();
      if (all) listeners.push_back(std::move(fd));
    }
    if (all) return base;
  }
  listeners.clear();
  throw std::runtime_error("no free port range");
}

uint16_t find_free_port() {
  std::vector<mirevo_web::UniqueFd> listeners;
  // Listening and closing again proves the port is bindable; nothing listens on it afterwards.
  return find_listening_range(1, listeners);
}

}  // namespace server_road_test
