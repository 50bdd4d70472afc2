// The full type path of T ("mirevo_web::AppState"), for the managed-state messages.
#pragma once

#include <string_view>

namespace mirevo_web::window_shell {

template <typename T>
constexpr std::string_view type_path() {
  std::string_view pretty = __PRETTY_FUNCTION__;
  auto start = pretty.find("T = ") + 4;
  auto end = pretty.find_first_of(";]", start);
  return pretty.substr(start, end - start);
}

}  // namespace mirevo_web::window_shell
