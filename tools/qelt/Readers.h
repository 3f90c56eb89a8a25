// The machine's smart-card readers, listed by `qelt status` when the bay is
// in PC/SC mode.
#ifndef QELT_TOOL_READERS_H
#define QELT_TOOL_READERS_H

#include <string>
#include <vector>

namespace qelt_tool {

// The PC/SC readers in the driver's slot order: "USB1: <name> (card, ATR ..)"
// or "USB1: <name> (no card)"; "-: <name> ..." past the eighth reader.
std::vector<std::string> PcscReaderNames();

// Exit status 2 when QELT_READER is set to a mode that does not exist:
// the driver would find no key, and "plug in a key" would mislead.
void CheckReaderSetting();

// "virtual" or "pcsc", as the reader driver will choose; empty
// when the tool is built without the bay.
std::string ReaderMode();

// The advice when no key answers, by reader mode and cause: no PC/SC
// service, no reader, no card; an empty or unreadable bay.
std::string NoKeyAdvice();

}  // namespace qelt_tool

#endif
