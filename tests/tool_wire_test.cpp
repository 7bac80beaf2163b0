// The command texts the demo shows beside each call, checked against the documented examples.
#include "wire.h"

#include <gtest/gtest.h>

namespace tarnix::tool {
namespace {

// Numbers are written as hex digits, and their byte order depends on the command. Guarding sends
// its 1000 low byte first, as E803, while sync and the polling commands send their 100 high byte
// first, as 0064. A COB-ID such as 0x80 takes three digits, 080.
TEST(Wire, BuildsTheDocumentedCommandTexts) {
  // The data arrays are named variables because the builders take a view of the bytes.
  const uint8_t pdo_data[4] = {0x12, 0x34, 0x56, 0x78};
  const uint8_t heartbeat[2] = {0xE8, 0x03};
  const uint8_t all_ones[1] = {0xFF};
  const uint8_t pdo_bytes[2] = {0xAB, 0x01};
  struct Row {
    const char *name;
    std::string text;
    const char *expected;
  };
  // The builders run here, while the table is set up, so the loop only compares. "sync once"
  // passes a period of 100 too, but its flag is false and the period is left out. An SDO write
  // carries its byte count before the letter d: two bytes give 02dE803, no data gives 00d with
  // nothing after it.
  const Row rows[] = {
      {"configure", wire::configure(5), "C05"},
      {"shutdown", wire::shutdown(), "Q00"},
      {"add node 0", wire::add_node(0), "A00"},
      {"remove node", wire::remove_node(5), "R05"},
      {"reset all nodes", wire::change_state(0, 129), "M0081"},
      {"get state", wire::get_state(5), "M05"},
      {"guarding", wire::guarding(3, 1000, 3), "g0303E803"},
      {"sync once", wire::send_sync(0x80, false, 100), "Y080"},
      {"sync with period", wire::send_sync(0x80, true, 100), "Y0800064"},
      {"scan", wire::scan(), "Ea"},
      {"read sdo", wire::read_sdo(5, 0x1018, 1), "S05101801"},
      {"write sdo", wire::write_sdo(16, 0x6200, 1, all_ones), "s1062000101dFF"},
      {"write sdo heartbeat", wire::write_sdo(5, 0x1017, 0, heartbeat), "s0510170002dE803"},
      {"write sdo no data", wire::write_sdo(5, 0x1017, 0, {}), "s0510170000d"},
      {"abort sdo", wire::abort_sdo(5, 0x1008, 0), "O05100800"},
      {"pdo response", wire::set_pdo_response(5, 0x181, 1), "N0518110000"},
      {"install pdo", wire::install_pdo(5, 0x181, 1, 1, pdo_data), "D05181t112345678"},
      {"install pdo long cob", wire::install_pdo(5, 0x1234, 1, 1, pdo_data), "D051234t11234567"},
      {"remove pdo", wire::remove_pdo(5, 0x181, 1, 0), "K05181t"},
      {"remove pdo digit", wire::remove_pdo(5, 0x181, 1, 2), "K05181t2"},
      {"write pdo", wire::write_pdo(0x201, 0, pdo_bytes), "p20102AB01"},
      {"remote pdo", wire::remote_pdo(0x281), "P281"},
      {"pdo tx type", wire::pdo_tx_type(5, 0x181, 0xFF), "T05181FF"},
      {"save eeprom", wire::save_eeprom(), "EW"},
      {"load eeprom", wire::load_eeprom(), "ER"},
      {"sdo polling", wire::set_sdo_polling(5, 0x6000, 1, 100, 1), "Es0560000100641"},
      {"del sdo polling", wire::del_sdo_polling(5, 0x6000, 1), "ES05600001"},
      {"pdo polling", wire::set_pdo_polling(0x181, 100, 8), "Ep18100648"},
      {"del pdo polling", wire::del_pdo_polling(0x181), "EP181"},
      {"sdo polling list", wire::get_sdo_polling_list(0x85), "Egs85"},
      {"pdo polling list", wire::get_pdo_polling_list(), "Egp"},
      {"cob id list", wire::get_cob_id_list(0), "Egc00"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.text, row.expected);
  }
}

}  // namespace
}  // namespace tarnix::tool
