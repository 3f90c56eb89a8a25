#include "Output.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <io.h>
#else
#include <errno.h>
#include <unistd.h>
#endif

#include <utility>

namespace qelt_tool {

namespace {

// Stands for the secret in the dumped document; the JSON escapes of its
// control characters make it text no other value of ours takes.
constexpr const char kSecretMark[] = "\x01qelt-secret\x01";
constexpr const char kSecretMarkDumped[] = "\"\\u0001qelt-secret\\u0001\"";

// Written past stdio, whose buffer we could not wipe.
void WriteOut(const char *bytes, size_t length) {
  fflush(stdout);
  while (length > 0) {
#ifdef _WIN32
    const int n = _write(_fileno(stdout), bytes, static_cast<unsigned>(length));
#else
    const ssize_t n = write(fileno(stdout), bytes, length);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return;  // as a failed fputs: the exit status is the command's
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void WriteHex(const SecureBuffer &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  char piece[256];
  size_t used = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    piece[used++] = kDigits[bytes.data()[i] >> 4];
    piece[used++] = kDigits[bytes.data()[i] & 0x0f];
    if (used == sizeof piece) {
      WriteOut(piece, used);
      used = 0;
    }
  }
  WriteOut(piece, used);
  OPENSSL_cleanse(piece, sizeof piece);
}

}  // namespace

void Output::SetSecretHex(const std::string &name, SecureBuffer bytes) {
  secretName_ = name;
  secret_ = std::move(bytes);
  doc_[name] = kSecretMark;
}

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
  const size_t mark = secretName_.empty() ? std::string::npos : text.find(kSecretMarkDumped);
  if (mark == std::string::npos) {
    fputs(text.c_str(), stdout);
  } else {
    fwrite(text.data(), 1, mark + 1, stdout);
    WriteHex(secret_);
    fputs(text.c_str() + mark + strlen(kSecretMarkDumped) - 1, stdout);
  }
  secret_.Wipe();
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace qelt_tool
