#include "calls.h"

#include <array>

#include "numbers.h"
#include "wire.h"

namespace tarnix::tool {
namespace {

/// CiA 401 and CiA 301 objects the profile helpers reach through SDO.
constexpr uint16_t kDigitalInputs = 0x6000;
constexpr uint16_t kDigitalOutputs = 0x6200;
constexpr uint16_t kAnalogueInputs = 0x6401;
constexpr uint16_t kAnalogueOutputs = 0x6411;
constexpr uint16_t kSyncCobId = 0x1005;
constexpr uint16_t kEmcyCobId = 0x1014;

std::string d(uint32_t value) {
  return std::to_string(value);
}

std::string args(std::initializer_list<std::string> list) {
  std::string text = "(";
  for (const std::string &item : list) {
    if (text.size() > 1) text += ", ";
    text += item;
  }
  return text + ")";
}

std::string data_arg(const Request &r) {
  return "{" + hex_bytes(r.data, " ") + "}";
}

uint8_t sub(const Request &r) {
  return static_cast<uint8_t>(r.channel + 1);
}

std::array<uint8_t, 4> cob_entry(uint16_t cob_id, uint8_t high) {
  return {static_cast<uint8_t>(cob_id), static_cast<uint8_t>(cob_id >> 8), 0, high};
}

}  // namespace

std::string call_text(const Request &r) {
  const std::string node = d(r.node);
  const std::string index = hex(r.index, 4);
  const std::string cob = hex(r.cob_id, 3);
  const std::string name(r.info != nullptr ? r.info->call : "");
  switch (r.op) {
    case Op::configure:
      return name + args({d(r.byte)});
    case Op::node_add:
    case Op::node_remove:
    case Op::state:
    case Op::poll_sdo_list:
      return name + args({node});
    case Op::nmt:
      return name + args({node, d(r.byte)});
    case Op::guard:
      return name + args({node, d(r.word), d(r.byte)});
    case Op::sync:
      return name + args({cob, r.given ? "1" : "0", d(r.word)});
    case Op::sdo_read:
    case Op::sdo_abort:
    case Op::poll_sdo_del:
      return name + args({node, index, d(r.subindex)});
    case Op::sdo_write:
      return name + args({node, index, d(r.subindex), d(static_cast<uint32_t>(r.data.size())),
                          data_arg(r)});
    case Op::pdo_response:
      return name + args({node, cob, d(r.byte)});
    case Op::pdo_install:
      return name + args({node, cob, d(r.byte), d(r.digit), data_arg(r)});
    case Op::pdo_remove:
      return name + args({node, cob, d(r.byte), d(r.digit)});
    case Op::pdo_write:
      return name + args({cob, d(r.digit), d(static_cast<uint32_t>(r.data.size())), data_arg(r)});
    case Op::pdo_remote:
    case Op::poll_pdo_del:
      return name + args({cob});
    case Op::pdo_txtype:
      return name + args({node, cob, d(r.byte)});
    case Op::di:
    case Op::ai:
      return name + args({node, d(r.channel)});
    case Op::do_:
      return name + args({node, d(r.channel), hex(r.byte, 2)});
    case Op::ao:
      return name + args({node, d(r.channel), std::to_string(static_cast<int16_t>(r.word))});
    case Op::syncid:
    case Op::emcyid:
      return name + args({node, cob});
    case Op::poll_sdo_add:
      return name + args({node, index, d(r.subindex), d(r.word), d(r.digit)});
    case Op::poll_pdo_add:
      return name + args({cob, d(r.word), d(r.digit)});
    case Op::cobids:
      return name + args({d(r.byte)});
    case Op::sim_fault:
      return "sim fault" + args({node, hex(r.word, 4)});
    case Op::sim_unplug:
      return "sim unplug" + args({node});
    case Op::sim_plug:
      return "sim plug" + args({node});
    case Op::sim_di:
      return "sim di" + args({node, hex(r.byte, 2)});
    default:
      return name + "()";
  }
}

std::string wire_text(const Request &r) {
  switch (r.op) {
    case Op::configure:
      return wire::configure(r.byte);
    case Op::shutdown:
      return wire::shutdown();
    case Op::node_add:
      return wire::add_node(r.node);
    case Op::node_remove:
      return wire::remove_node(r.node);
    case Op::nmt:
      return wire::change_state(r.node, r.byte);
    case Op::state:
      return wire::get_state(r.node);
    case Op::guard:
      return wire::guarding(r.node, r.word, r.byte);
    case Op::sync:
      return wire::send_sync(r.cob_id, r.given, r.word);
    case Op::scan:
      return wire::scan();
    case Op::sdo_read:
      return wire::read_sdo(r.node, r.index, r.subindex);
    case Op::sdo_write:
      return wire::write_sdo(r.node, r.index, r.subindex, r.data);
    case Op::sdo_abort:
      return wire::abort_sdo(r.node, r.index, r.subindex);
    case Op::pdo_response:
      return wire::set_pdo_response(r.node, r.cob_id, r.byte);
    case Op::pdo_install:
      return wire::install_pdo(r.node, r.cob_id, r.byte, r.digit,
                               std::span<const uint8_t, 4>(r.data.data(), 4));
    case Op::pdo_remove:
      return wire::remove_pdo(r.node, r.cob_id, r.byte, r.digit);
    case Op::pdo_write:
      return wire::write_pdo(r.cob_id, r.digit, r.data);
    case Op::pdo_remote:
      return wire::remote_pdo(r.cob_id);
    case Op::pdo_txtype:
      return wire::pdo_tx_type(r.node, r.cob_id, r.byte);
    case Op::di:
      return wire::read_sdo(r.node, kDigitalInputs, sub(r));
    case Op::ai:
      return wire::read_sdo(r.node, kAnalogueInputs, sub(r));
    case Op::do_: {
      const uint8_t value[1] = {r.byte};
      return wire::write_sdo(r.node, kDigitalOutputs, sub(r), value);
    }
    case Op::ao: {
      const uint8_t value[2] = {static_cast<uint8_t>(r.word), static_cast<uint8_t>(r.word >> 8)};
      return wire::write_sdo(r.node, kAnalogueOutputs, sub(r), value);
    }
    case Op::syncid:
      return wire::write_sdo(r.node, kSyncCobId, 0, cob_entry(r.cob_id, 0)) + " " +
             wire::read_sdo(r.node, kSyncCobId, 0);
    case Op::emcyid:
      return wire::write_sdo(r.node, kEmcyCobId, 0, cob_entry(r.cob_id, 0x80)) + " " +
             wire::write_sdo(r.node, kEmcyCobId, 0, cob_entry(r.cob_id, 0)) + " " +
             wire::read_sdo(r.node, kEmcyCobId, 0);
    case Op::poll_sdo_add:
      return wire::set_sdo_polling(r.node, r.index, r.subindex, r.word, r.digit);
    case Op::poll_sdo_del:
      return wire::del_sdo_polling(r.node, r.index, r.subindex);
    case Op::poll_sdo_list:
      return wire::get_sdo_polling_list(r.node);
    case Op::poll_pdo_add:
      return wire::set_pdo_polling(r.cob_id, r.word, r.digit);
    case Op::poll_pdo_del:
      return wire::del_pdo_polling(r.cob_id);
    case Op::poll_pdo_list:
      return wire::get_pdo_polling_list();
    case Op::cobids:
      return wire::get_cob_id_list(r.byte);
    case Op::eeprom_save:
      return wire::save_eeprom();
    case Op::eeprom_load:
      return wire::load_eeprom();
    default:
      return "";
  }
}

}  // namespace tarnix::tool
