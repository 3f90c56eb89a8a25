// qelt-vcard: serves the family-M key of one bay slot to pcscd through
// vsmartcard's virtual reader driver (vpcd), on the loopback interface only.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <string>

#include "ApduTrace.h"
#include "Bay.h"
#include "BayCard.h"
#include "VpcdClient.h"

namespace {

// A signal handler receives no context of its own, so the pipe's write end reaches it through this
// global, set before the handlers are installed.
int g_stopWrite = -1;

// Only write() is called, which is async-signal-safe. The byte makes the pipe's read end readable,
// and that ends RunVpcdClient.
void OnStop(int) {
  const char byte = 's';
  ssize_t ignored = write(g_stopWrite, &byte, 1);
  (void)ignored;
}

// Traces what passes through, with the PINs masked.
class TracedCard : public qvcard::VpcdCard {
 public:
  explicit TracedCard(qvcard::VpcdCard &card) : card_(card) {}
  void PowerOff() override { card_.PowerOff(); }
  void PowerOn() override { card_.PowerOn(); }
  void Reset() override { card_.Reset(); }
  std::vector<uint8_t> Atr() override { return card_.Atr(); }
  std::vector<uint8_t> Transmit(const uint8_t *apdu, size_t length) override {
    mwusbd::TraceApduCommand("vcard", apdu, length);
    std::vector<uint8_t> response = card_.Transmit(apdu, length);
    mwusbd::TraceApduResponse("vcard", apdu, length, response.data(), response.size());
    return response;
  }

 private:
  // Not owned: the wrapped card must outlive this object.
  qvcard::VpcdCard &card_;
};

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Serves the family-M key of a bay slot to pcscd through vpcd (loopback only)."};
  int slot = 1;
  int port = qvcard::kVpcdDefaultPort;
  std::string bayDir;
  app.add_option("--slot", slot, "bay slot of the key, 1 to 8")
      ->capture_default_str()
      ->check(CLI::Range(1, 8));
  app.add_option("--port", port, "vpcd's port on 127.0.0.1 (35963: first reader, 35964: second)")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--bay", bayDir,
                 "the key bay (default: $QELT_SIM_HOME, else ~/.local/share/qelt-sim)");
  CLI11_PARSE(app, argc, argv);

  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    perror("qelt-vcard: pipe");
    return 1;
  }
  g_stopWrite = stop[1];
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a connection that vpcd has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::filesystem::path dir;
  try {
    dir = bayDir.empty() ? qsim::Bay::DefaultDir() : std::filesystem::path(bayDir);
    // This object lives only to the end of the try block; bayCard below is given the directory,
    // not this bay.
    qsim::Bay bay(dir);  // creates a first-use bay, and fails early on a damaged one
  } catch (const std::exception &e) {
    fprintf(stderr, "qelt-vcard: %s\n", e.what());
    return 1;
  }

  qvcard::BayCard bayCard(dir, slot);
  TracedCard traced(bayCard);
  qvcard::VpcdClientOptions options;
  // The range check on --port keeps the value within 1 to 65535, so the cast loses nothing.
  options.port = static_cast<uint16_t>(port);
  // These callbacks hold references to locals of main, which is fine because RunVpcdClient returns
  // before those go away. They ask bayCard directly, since the VpcdCard interface that TracedCard
  // forwards has no notion of insertion.
  options.cardInserted = [&] { return bayCard.Insert(); };
  options.stillInserted = [&] { return bayCard.StillInserted(); };
  options.log = [&](const char *line) { fprintf(stderr, "qelt-vcard (USB%d): %s\n", slot, line); };
  // The two cards have different types, so both arms are cast to the common base; the result is a
  // reference and no card is copied.
  qvcard::VpcdCard &card = mwusbd::ApduTraceRequested() ? static_cast<qvcard::VpcdCard &>(traced)
                                                        : static_cast<qvcard::VpcdCard &>(bayCard);
  const int result = qvcard::RunVpcdClient(card, options, stop[0]);
  // Every command's state is already on disk; there is nothing left to save.
  options.log("stopped");
  return result;
}
