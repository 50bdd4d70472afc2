#include "base/guarded.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/eprint.h"

namespace mirevo_web {

void report_thrown(std::string_view what_ran, const char* what) noexcept {
  try {
    eprint_line(std::string(what_ran) + ": " + what);
    return;
  } catch (...) {
  }
  // No room for the line (the exception may well be bad_alloc): its parts go out as they are.
  char separator[] = ": ";
  char end[] = "\n";
  iovec parts[] = {{const_cast<char*>(what_ran.data()), what_ran.size()},
                   {separator, 2},
                   {const_cast<char*>(what), std::strlen(what)},
                   {end, 1}};
  while (::writev(STDERR_FILENO, parts, 4) < 0 && errno == EINTR) {
  }
}

}  // namespace mirevo_web
