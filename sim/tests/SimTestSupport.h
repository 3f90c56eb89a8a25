// Helpers of the bay and token tests: a fresh bay directory per test,
// OpenSSL checks made independently of the simulator, child processes
// with a deadline.
#ifndef QSIM_SIMTESTSUPPORT_H
#define QSIM_SIMTESTSUPPORT_H

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qsim_test {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qsim-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    if (const char *old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  std::optional<std::string> old_;
};

inline std::string ReadText(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const fs::path &file, const std::string &text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

struct PKeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// A self-signed certificate for the key (a fresh 1024-bit key when null).
inline std::vector<uint8_t> SelfSignedCertificate(const std::string &commonName,
                                                  EVP_PKEY *subjectKey = nullptr) {
  PKey signer(EVP_RSA_gen(1024));
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), subjectKey != nullptr ? subjectKey : signer.get());
  X509_sign(cert.get(), signer.get(), EVP_sha256());
  unsigned char *der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

inline PKey PublicKeyFromDer(const std::vector<uint8_t> &spki) {
  const unsigned char *p = spki.data();
  return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

inline std::vector<uint8_t> Sha(const EVP_MD *md, const std::string &text) {
  std::vector<uint8_t> digest(static_cast<size_t>(EVP_MD_get_size(md)));
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, md, nullptr);
  return digest;
}

// PKCS #1 v1.5 verification of a digest with OpenSSL alone.
inline bool VerifiesWith(EVP_PKEY *key, const EVP_MD *md, const std::vector<uint8_t> &digest,
                         const std::vector<uint8_t> &signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

// A ciphertext under the public key whose RSA decryption is a block no
// PKCS #1 v1.5 decryption may accept: type 2, with no zero byte to end the
// padding. Unlike a flipped bit, it is refused every time.
inline std::vector<uint8_t> BadlyPaddedCiphertext(EVP_PKEY *key) {
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  std::vector<uint8_t> block(size, 0x5A);
  block[0] = 0x00;
  block[1] = 0x02;
  std::vector<uint8_t> out(size);
  size_t length = out.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1)
    return {};
  return out;
}

// A DER CMS EnvelopedData of content for the certificate's key (RSA key
// transport, AES-128-CBC).
inline std::vector<uint8_t> EnvelopeFor(const std::vector<uint8_t> &certDer,
                                        const std::string &content) {
  const unsigned char *p = certDer.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
  STACK_OF(X509) *recipients = sk_X509_new_null();
  sk_X509_push(recipients, cert.get());
  BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo *cms = CMS_encrypt(recipients, in, EVP_aes_128_cbc(), CMS_BINARY);
  unsigned char *der = nullptr;
  const int length = cms != nullptr ? i2d_CMS_ContentInfo(cms, &der) : 0;
  std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  sk_X509_free(recipients);
  return out;
}

// Starts body in a child process that ends with body's result as its exit
// code; the child ends itself (SIGALRM) after the deadline, which only
// guards against a hang: under Valgrind on a loaded machine a child may
// take minutes.
inline pid_t StartChild(const std::function<int()> &body, int deadlineSeconds = 300) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  alarm(static_cast<unsigned>(deadlineSeconds));
  int code = 100;
  try {
    code = body();
  } catch (...) {
    code = 101;
  }
  fflush(nullptr);
  _exit(code);
}

// The child's wait status; a child still running after the deadline is
// killed.
inline int WaitChild(pid_t pid, int deadlineSeconds = 300) {
  if (pid < 0) return -1;
  int status = 0;
  const time_t end = time(nullptr) + deadlineSeconds + 5;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    if (time(nullptr) > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    usleep(10000);
  }
}

inline int RunChild(const std::function<int()> &body, int deadlineSeconds = 300) {
  return WaitChild(StartChild(body, deadlineSeconds), deadlineSeconds);
}

inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace qsim_test

#endif
