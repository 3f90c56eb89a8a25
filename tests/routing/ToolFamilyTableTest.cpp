// The library's clients (the tool, the PKCS #11 module) check an operation
// against the family table they share before they call it; that table must
// say what the library routes.
#include <string>

#include "ExportTable.h"
#include "FakeFixture.h"
#include "Families.h"

namespace {

using qelt_client::Family;
using qelt_client::Operation;

// The export behind each operation of the tool's table.
struct ToolOperation {
  Operation operation;
  const char *exportName;
};
const ToolOperation kToolOperations[] = {
    {Operation::kGetCertNo, "QELT_SCardGetCertNo"},
    {Operation::kGetPubKey, "QELT_SCardGetPubKey"},
    {Operation::kGetDevState, "QELT_SCardGetDevState"},
    {Operation::kGetRandom, "QELT_SCardGetRandom"},
    {Operation::kSignData, "QELT_SCardSigndata"},
    {Operation::kOpenEnvelope, "QELT_SCardOpenEnvelop"},
    {Operation::kBlank, "QELT_SCardBlankEKey"},
    {Operation::kFormat, "QELT_SCardFormatEKey"},
};

const ToolOperation *ToolOperationFor(const char *exportName) {
  for (const ToolOperation &op : kToolOperations) {
    if (std::string(op.exportName) == exportName) return &op;
  }
  return nullptr;
}

class ToolFamilyTableTest : public FakeFixture, public ::testing::WithParamInterface<Family> {};

// Asks the library itself: an export that reaches no backend on the bound
// family is one that family lacks.
TEST_P(ToolFamilyTableTest, SaysForEveryRoutedExportWhetherTheLibraryCallsABackend) {
  const Family family = GetParam();
  Bind(static_cast<int32_t>(family));
  for (const exports::Routed &r : exports::kRouted) {
    SCOPED_TRACE(r.name);
    fake::ClearCalls();
    r.invoke(exports::kSlots);
    const bool routed = !fake::Calls().empty();
    const ToolOperation *op = ToolOperationFor(r.name);
    if (op == nullptr) {
      // The tool calls it on every family without asking first.
      EXPECT_TRUE(routed) << "family " << qelt_client::FamilyLetter(family)
                          << " lacks it, and the tool's table has no row for it";
      continue;
    }
    EXPECT_EQ(qelt_client::FamilyHas(family, op->operation), routed)
        << "family " << qelt_client::FamilyLetter(family);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ToolFamilyTableTest,
                         ::testing::Values(Family::kM, Family::kS, Family::kZ, Family::kH),
                         [](const ::testing::TestParamInfo<Family> &p) {
                           return std::string(qelt_client::FamilyLetter(p.param));
                         });

}  // namespace
