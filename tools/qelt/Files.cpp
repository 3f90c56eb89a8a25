#include "Files.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "ExitStatus.h"
#include "PlatformFiles.h"

#ifdef _WIN32
#include <io.h>
#endif

namespace qelt_tool {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// A named file opened for reading in binary mode; the name is UTF-8.
int OpenForReading(const std::string &path) {
#ifdef _WIN32
  return _wopen(qplat::PathFromText(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

std::string Errno(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + strerror(errno);
}

bool WriteAllFd(int fd, const uint8_t *bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::vector<uint8_t> BioBytes(BIO *bio) {
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::vector<uint8_t>(data, data + (length > 0 ? length : 0));
}

}  // namespace

std::vector<uint8_t> ReadInput(const std::string &path, size_t maxBytes) {
  int fd = STDIN_FILENO;
  FdCloser closer{-1};
  if (path != "-") {
    fd = OpenForReading(path);
    if (fd < 0) UsageError(Errno("cannot open", path));
    closer.fd = fd;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) UsageError(Errno("cannot read", path == "-" ? "standard input" : path));
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      UsageError((path == "-" ? std::string("standard input") : path) + " is larger than " +
                 std::to_string(maxBytes) + " bytes");
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

void WriteOutput(const std::string &path, const void *bytes, size_t length, bool privateFile) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  if (path == "-") {
    if (!WriteAllFd(STDOUT_FILENO, p, length)) UsageError("cannot write to standard output");
    return;
  }
#ifdef _WIN32
  // A private file is no different here: a new file takes the access list
  // of its folder.
  (void)privateFile;
  const std::filesystem::path file = qplat::PathFromText(path);
  const std::string base = qplat::PathText(file.filename());
  if (base.empty() || base == "." || base == "..") UsageError("not a file name: " + path);
  try {
    qplat::WriteFileAtomic(file, std::string_view(reinterpret_cast<const char *>(p), length));
  } catch (const qplat::FileError &e) {
    UsageError(std::string("cannot write ") + e.what());
  }
#else
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") UsageError("not a file name: " + path);
  std::string temp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) UsageError(Errno("cannot create a file in", dir));
  const std::string tempPath(name.data());
  bool ok = true;
  {
    FdCloser closer{fd};
    if (!privateFile) {
      const mode_t mask = umask(0);
      umask(mask);
      ok = fchmod(fd, 0666 & ~mask) == 0;
    }
    ok = ok && WriteAllFd(fd, p, length) && fsync(fd) == 0;
  }
  if (!ok || rename(tempPath.c_str(), path.c_str()) != 0) {
    const std::string message = Errno("cannot write", path);
    unlink(tempPath.c_str());
    UsageError(message);
  }
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
#endif
}

CertForm ParseCertForm(const std::string &text) {
  if (text == "pem" || text == "PEM") return CertForm::kPem;
  if (text == "der" || text == "DER") return CertForm::kDer;
  UsageError("unknown form " + text + " (pem or der)");
}

std::vector<uint8_t> LoadCertificateDer(const std::string &path) {
  const std::vector<uint8_t> data = ReadInput(path, 1u << 20);
  X509Ptr cert(nullptr, X509_free);
  static const char kPemMark[] = "-----BEGIN";
  const bool pem =
      data.size() >= sizeof kPemMark - 1 &&
      std::search(data.begin(), data.end(), kPemMark, kPemMark + sizeof kPemMark - 1) != data.end();
  if (pem) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  } else {
    const unsigned char *p = data.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (cert && p != data.data() + data.size()) cert.reset();
  }
  if (!cert)
    UsageError((path == "-" ? std::string("standard input") : path) +
               " holds no PEM or DER X.509 certificate");
  unsigned char *der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  if (length <= 0) UsageError("cannot encode the certificate");
  std::vector<uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> CertificateIn(CertForm form, const std::vector<uint8_t> &der) {
  if (form == CertForm::kDer) return der;
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) throw ToolError(kExitRefused, "the key returned a certificate that is not DER");
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  return BioBytes(bio.get());
}

std::vector<uint8_t> PublicKeyIn(CertForm form, const std::vector<uint8_t> &spkiDer) {
  if (form == CertForm::kDer) return spkiDer;
  const unsigned char *p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())), EVP_PKEY_free);
  if (!key) throw ToolError(kExitRefused, "the key returned a public key that is not DER");
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  return BioBytes(bio.get());
}

std::string DescribeCertificate(const std::vector<uint8_t> &der) {
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return "not a readable certificate";
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_ONELINE);
  BIO_puts(bio.get(), ", valid until ");
  ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert.get()));
  const std::vector<uint8_t> text = BioBytes(bio.get());
  return std::string(text.begin(), text.end());
}

int PublicKeyBits(const std::vector<uint8_t> &spkiDer) {
  const unsigned char *p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())), EVP_PKEY_free);
  return key ? EVP_PKEY_get_bits(key.get()) : 0;
}

std::string ToHex(const uint8_t *bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::vector<uint8_t> FromHex(const std::string &text, const char *what) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      UsageError(std::string(what) + " is not hexadecimal");
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) UsageError(std::string(what) + " has an odd number of hex digits");
  return out;
}

int ParseHashAlgorithm(const std::string &name) {
  if (name == "sha1") return 1;
  if (name == "sha256") return 2;
  UsageError("unknown hash " + name + " (sha1 or sha256)");
}

size_t DigestLength(int hashAlgorithm) { return hashAlgorithm == 1 ? 20 : 32; }

std::vector<uint8_t> DigestFile(const std::string &path, int hashAlgorithm) {
  int fd = STDIN_FILENO;
  FdCloser closer{-1};
  if (path != "-") {
    fd = OpenForReading(path);
    if (fd < 0) UsageError(Errno("cannot open", path));
    closer.fd = fd;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx ||
      EVP_DigestInit_ex(ctx.get(), hashAlgorithm == 1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1) {
    throw ToolError(kExitUsage, "cannot start the digest");
  }
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) UsageError(Errno("cannot read", path == "-" ? "standard input" : path));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk, static_cast<size_t>(n));
  }
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  digest.resize(length);
  return digest;
}

}  // namespace qelt_tool
