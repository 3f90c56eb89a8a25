// A test program, never shipped: one PIN check on the key in bay slot 1,
// made by this program's own copy of the simulated key (a family S, Z or H
// token backend, or the driver's virtual readers for family M), whose file
// seam ends the process the moment the key's state file is durable, before
// any answer:
//   sim_crash_after_save FAMILY PIN
// Exit 42 when it ended there; anything else means the check answered
// without saving first.
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bay.h"
#include "BayFilesTesting.h"
#include "ReaderBackend.h"
#include "TokenBackend.h"
#include "VirtualCard.h"

namespace {

// As a crash would: no destructor, no flush, no answer.
void EndAtTheKeysSave(const char *file) {
  const std::string path = file;
  const size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  if (dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "keys") == 0)
    TerminateProcess(GetCurrentProcess(), 42);
}

int CheckToken(qsim::Family family, const std::string &pin) {
  qsim::TokenBackend backend(family);
  if (backend.Connect("USB1") != 1) return 3;
  qsim::bay_files::SystemCalls calls = qsim::bay_files::DefaultSystemCalls();
  calls.afterReplace = EndAtTheKeysSave;
  qsim::bay_files::SetSystemCallsForTesting(&calls);
  backend.VerifyUserPin(reinterpret_cast<const uint8_t *>(pin.data()),
                        static_cast<uint32_t>(pin.size()));
  return 2;
}

int CheckCard(const std::string &pin) {
  std::unique_ptr<mwusbd::ReaderBackend> readers = mwusbd::MakeVirtualReaders();
  uint32_t handle = 0;
  uint8_t atr[64];
  uint32_t atrLength = sizeof atr;
  if (readers->Init(0, 1, &handle) != 0 || readers->Reset(handle, atr, &atrLength) != 0) return 3;
  auto send = [&](std::vector<uint8_t> header, const std::vector<uint8_t> &data) {
    header.push_back(static_cast<uint8_t>(data.size()));
    header.insert(header.end(), data.begin(), data.end());
    uint8_t response[512];
    uint32_t length = sizeof response;
    const int32_t result = readers->Protocol(handle, static_cast<uint32_t>(header.size()),
                                             header.data(), &length, response);
    return result == 0 && length == 2 && response[0] == 0x90 && response[1] == 0x00;
  };
  if (!send({0x00, 0xA4, 0x04, 0x00}, qsim::VirtualCard::ApplicationId())) return 3;
  qsim::bay_files::SystemCalls calls = qsim::bay_files::DefaultSystemCalls();
  calls.afterReplace = EndAtTheKeysSave;
  qsim::bay_files::SetSystemCallsForTesting(&calls);
  // Digits only: the library's encoding leaves them as they are.
  send({0x00, 0x20, 0x00, 0x01}, std::vector<uint8_t>(pin.begin(), pin.end()));
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 64;
  const std::optional<qsim::Family> family = qsim::ParseFamily(argv[1]);
  if (!family) return 64;
  try {
    return *family == qsim::Family::M ? CheckCard(argv[2]) : CheckToken(*family, argv[2]);
  } catch (...) {
    return 4;
  }
}
