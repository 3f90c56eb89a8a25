// What a command tells its user: lines for people, or with --json one JSON
// object on standard output whose field names scripts may rely on.
#ifndef QELT_TOOL_OUTPUT_H
#define QELT_TOOL_OUTPUT_H

#include <nlohmann/json.hpp>
#include <string>

#include "SecureBuffer.h"

namespace qelt_tool {

using qelt_client::SecureBuffer;

class Output {
 public:
  explicit Output(bool json) : json_(json), doc_(nlohmann::json::object()) {}

  bool json() const { return json_; }
  // A line for people; nothing in JSON mode.
  void Say(const std::string &line) const;
  // A field of the JSON object; nothing for people.
  template <typename T>
  void Set(const std::string &name, T &&value) {
    doc_[name] = std::forward<T>(value);
  }
  nlohmann::json &doc() { return doc_; }
  // A field whose value, the bytes as hex, is a secret (a plaintext): it
  // never enters the document or a string, and goes straight from the
  // buffer to standard output in small wiped pieces.
  void SetSecretHex(const std::string &name, SecureBuffer bytes);

  // Prints the JSON object (JSON mode only) with "ok" set.
  void Finish(bool ok);

 private:
  bool json_;
  nlohmann::json doc_;
  std::string secretName_;
  SecureBuffer secret_;
};

}  // namespace qelt_tool

#endif
