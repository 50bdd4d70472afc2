// Child process of no_service_test.cc: runs every credential operation once and reports the
// outcomes on descriptor 3, so that its own standard output and error can be checked for silence.
#include <unistd.h>

#include <string>

#include "credential_store/commands.h"
#include "credential_store/credential_store.h"

namespace {

using namespace mirevo_web;
using namespace mirevo_web::credential_store;

// The whole report is built in memory and written to descriptor 3 only once every operation has
// run.
std::string report;

// Each outcome is one line of name, kind and text separated by tabs. The test's parser splits at
// the first two tabs, so a newline in the text would break the line apart.
void add(const char* name, const char* kind, const std::string& text) {
  report += std::string(name) + "\t" + kind + "\t" + text + "\n";
}

void add_read(const char* name, const Result<std::optional<std::string>>& result) {
  if (!result) {
    add(name, "error", result.error());
  } else {
    // A successful read reports only whether a credential came back, never the credential itself.
    add(name, result->has_value() ? "value" : "none", "");
  }
}

void add_status(const char* name, const Status& status) {
  if (!status) {
    add(name, "error", status.error());
  } else {
    add(name, "ok", "");
  }
}

}  // namespace

int main() {
  add_read("read_stored_credential", read_stored_credential());
  add_status("write_stored_credential", write_stored_credential("never stored"));
  add_status("delete_stored_credential", delete_stored_credential());
  // The start-up read carries no error, so it can only report value or none.
  add("load_credential_at_startup", load_credential_at_startup().has_value() ? "value" : "none",
      "");
  add_read("load_credential", load_credential());
  add_status("store_credential", store_credential("never stored"));
  add_status("clear_credential", clear_credential());
  // Loops over short writes. A failed or zero-length write exits with 2, which the test's
  // exit-status check rejects.
  for (size_t done = 0; done < report.size();) {
    const ssize_t n = write(3, report.data() + done, report.size() - done);
    if (n <= 0) return 2;
    done += static_cast<size_t>(n);
  }
  return 0;
}
