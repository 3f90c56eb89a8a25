#include "Output.h"

#include <stdio.h>

namespace qelt_tool {

void Output::Say(const std::string &line) const {
  if (json_) return;
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
}

void Output::Finish(bool ok) {
  if (!json_) {
    fflush(stdout);
    return;
  }
  doc_["ok"] = ok;
  // File names and a key's container name are bytes, not always UTF-8: such
  // bytes show as U+FFFD instead of making the document impossible to write.
  const std::string text = doc_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace qelt_tool
