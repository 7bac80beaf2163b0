// The call and the command text shown beside each parsed command, for the profile helpers the
// texts of each SDO call they make.
#include "calls.h"

#include <gtest/gtest.h>

namespace tarnix::tool {
namespace {

TEST(CallAndWireText, FollowTheParsedCommand) {
  struct Row {
    const char *line;
    const char *call;
    const char *wire;
  };
  const Row rows[] = {
      {"configure 5", "Tarnix_Configure(5)", "C05"},
      {"shutdown", "Tarnix_ShutdownMaster()", "Q00"},
      {"nmt 0 reset", "Tarnix_ChangeState(0, 129)", "M0081"},
      {"guard 3 1000 3", "Tarnix_Guarding(3, 1000, 3)", "g0303E803"},
      {"sync 0x80", "Tarnix_SendSYNC(0x080, 0, 0)", "Y080"},
      {"sync 0x80 100", "Tarnix_SendSYNC(0x080, 1, 100)", "Y0800064"},
      {"sdo read 5 0x1018 1", "Tarnix_ReadSDO(5, 0x1018, 1)", "S05101801"},
      {"sdo write 5 0x1017 0 u16 1000", "Tarnix_WriteSDO(5, 0x1017, 0, 2, {E8 03})",
       "s0510170002dE803"},
      {"pdo install 5 0x181 tx 1 12345678", "Tarnix_InstallPDO(5, 0x181, 1, 1, {12 34 56 78})",
       "D05181t112345678"},
      {"pdo install 5 0x185 tx 1 0x60000108", "Tarnix_InstallPDO(5, 0x185, 1, 1, {08 01 00 60})",
       "D05185t108010060"},
      {"pdo remove 5 0x181 tx 2", "Tarnix_RemovePDO(5, 0x181, 1, 2)", "K05181t2"},
      {"pdo write 0x201 0 AB01", "Tarnix_WritePDO(0x201, 0, 2, {AB 01})", "p20102AB01"},
      {"pdo txtype 5 0x181 255", "Tarnix_PDOTxType(5, 0x181, 255)", "T05181FF"},
      {"do 2 0 0x55", "Tarnix_WriteDO(2, 0, 0x55)", "s0262000101d55"},
      {"ao 2 1 0x1234", "Tarnix_WriteAO(2, 1, 4660)", "s0264110202d3412"},
      {"di 2 3", "Tarnix_ReadDI(2, 3)", "S02600004"},
      {"ai 2 0", "Tarnix_ReadAI(2, 0)", "S02640101"},
      {"syncid 5 0x80", "Tarnix_ChaneSYNCID(5, 0x080)", "s0510050004d80000000 S05100500"},
      {"emcyid 5 0x85", "Tarnix_ChaneEMCYID(5, 0x085)",
       "s0510140004d85000080 s0510140004d85000000 S05101400"},
      {"poll sdo add 5 0x6000 1 100 1", "Tarnix_SetSDOPolling(5, 0x6000, 1, 100, 1)",
       "Es0560000100641"},
      {"poll pdo add 0x181 100 8", "Tarnix_SetPDOPolling(0x181, 100, 8)", "Ep18100648"},
      {"poll sdo list 5", "Tarnix_GetSDOPollingList(5)", "Egs05"},
      {"poll cobids 0", "Tarnix_GetTotalCobIdList(0)", "Egc00"},
      {"eeprom save", "Tarnix_SavePollingListToEEP()", "EW"},
      {"event", "Tarnix_MsgResponse()", ""},
      {"version", "Tarnix_GetVersion()", ""},
      {"sim fault 5 0x2310", "sim fault(5, 0x2310)", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    const Request request = parse_request(split_words(row.line));
    EXPECT_EQ(call_text(request), row.call);
    EXPECT_EQ(wire_text(request), row.wire);
  }
}

}  // namespace
}  // namespace tarnix::tool
