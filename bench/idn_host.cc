// Times the URL parser on one long international host: "http://" + the host + "/", where the
// host is "a" followed by pairs of marks of different combining classes (U+0301 U+0316), the
// input that makes normalisation work hardest. Prints one JSON line: the host's size, the
// time of each run in milliseconds and the resulting hostname (bench/idn-host.mjs compares it
// with Node's).
//
//   mirevo-bench-idn-host [--bytes 100000] [--runs 9]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

// "a" and whole pairs, each pair four bytes of UTF-8.
std::string mark_run_host(size_t bytes) {
  std::string host = "a";
  while (host.size() + 4 <= bytes) host += "\u0301\u0316";
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = 100000;
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) {
      bytes = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: mirevo-bench-idn-host [--bytes N] [--runs N]\n");
      return 2;
    }
  }
  const std::string host = mark_run_host(bytes);
  const std::string input = "http://" + host + "/";
  std::vector<double> times_ms;
  std::string hostname;
  for (int run = 0; run < runs; ++run) {
    const auto started = std::chrono::steady_clock::now();
    auto url = mirevo_web::url::parse(input);
    const auto ended = std::chrono::steady_clock::now();
    times_ms.push_back(std::chrono::duration<double, std::milli>(ended - started).count());
    hostname = url ? mirevo_web::url::hostname(*url) : "";
    if (!url) {
      std::fprintf(stderr, "the host does not parse: %s\n", url.error().c_str());
      return 1;
    }
  }
  std::printf("{\"bytes\": %zu, \"runs_ms\": [", host.size());
  for (size_t i = 0; i < times_ms.size(); ++i) {
    std::printf("%s%.4f", i ? ", " : "", times_ms[i]);
  }
  // The hostname is ASCII (Punycode), so it needs no JSON escaping.
  std::printf("], \"hostname\": \"%s\"}\n", hostname.c_str());
  return 0;
}
