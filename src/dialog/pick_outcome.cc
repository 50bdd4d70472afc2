/*
 * Turns a pick outcome into the command's answer: failures are printed and become none, as do
 * cancels and paths whose lossy UTF-8 text is empty.
 */
#include "base/eprint.h"
#include "base/text.h"
#include "dialog/pick_directory.h"

namespace mirevo_web::dialog {

std::optional<std::string> picked_directory_text(const PickOutcome& outcome) {
  if (!outcome) {
    eprint_line("[desktop] pick-directory failed: " + outcome.error());
    return std::nullopt;
  }
  if (!*outcome) return std::nullopt;
  std::string text = utf8_lossy((*outcome)->native());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace mirevo_web::dialog
