// Device files a program was given (--eds [NODE=]FILE): the dictionary of each node, entries
// found by index or name with messages a person can act on, and values as text by an entry's
// CiA 301 type, checked against its access, type and limits before anything is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "sim.h"
#include "tarnix_od.hpp"

namespace tarnix::tool {

/// The device files of a run, as tarnix-modsim --eds reads them; the simulated module in
/// process builds its nodes from the same files.
struct DeviceFiles {
  std::vector<sim::NodeFile> files;

  /// Reads "[NODE=]FILE" and adds it; throws UsageError with every error of the file, or when
  /// a node (or every node) gets a second file. The file's warnings go to `warnings`.
  void add(std::string_view argument, std::vector<std::string> *warnings);
  /// The node's own file, else the file for every node; nullptr when there is none.
  std::shared_ptr<const od::Dictionary> dictionary(uint8_t node) const;
};

/// Reads a device file; throws UsageError with the reason only when it is no device file. A
/// file that loads with something set aside is read all the same: each error that says what
/// was set aside ("file:line: error: ...") goes to `set_aside` when it is given.
std::shared_ptr<const od::Dictionary> load_device_file(const std::string &path,
                                                       std::vector<std::string> *set_aside);

/// Why a file a program writes (dcf save's DCF) cannot go to `path`, looked at before anything
/// is read for it: "x.dcf: Is a directory", "x.dcf: a FIFO, not a regular file"; nothing for a
/// regular file or a new name.
std::optional<std::string> target_problem(const std::string &path);

/// Writes `text` to `path`, a regular file or a new one, replacing what it held; never waits
/// for a reader (a FIFO put there meanwhile is refused). The reason, with the path, when it
/// fails: "x.dcf: Permission denied", "x.dcf: No space left on device".
std::optional<std::string> write_regular_file(const std::string &path, std::string_view text);

/// How the words of a command name an entry, the one rule of every face that takes names: a
/// word is an index only when it is a number ("0x1400", "5120") followed by a number, its
/// sub-index; any other word is a name ("1. Receive PDO parameter.COB-ID used by PDO", "3 second
/// timer", "10"). A number without a sub-index after it that names no entry of the file (or
/// with no file) is an index all the same, so that the missing sub-index is what is reported.
/// `next` is the word after `word`, nullptr when there is none.
bool names_index(std::string_view word, const std::string_view *next,
                 const od::Dictionary *dictionary);

/// The one entry a name fits; throws UsageError saying why none or more than one does.
const od::Entry &find_entry(const od::Dictionary &dictionary, std::string_view name);

/// "Producer heartbeat time", "Identity object.Vendor-ID": how an entry is named.
std::string entry_label(const od::Entry &entry);

/// The bytes a write of text carries, by the entry's type; throws UsageError when the entry
/// cannot be written, the text is no value of its type or lies outside its limits.
std::vector<uint8_t> encode_entry_text(const od::Entry &entry, std::string_view text, uint8_t node);

/// The value as the file's type shows it: "0x03E8 (1000)", "-5", "\"TX-401\"", "0102AB".
std::string entry_value_text(const od::Entry &entry, const od::Value &value);
/// A value as JSON, the one form every face gives: BOOLEAN true or false; an integer a number,
/// or its decimal text when its magnitude is beyond 2^53, so that a reader in JavaScript loses
/// nothing ("18446744073709551615"); a REAL a number, null for NaN and the infinities; a string
/// as it is; bytes (OCTET_STRING, DOMAIN, types that are no basic type) as hex digits, "0102AB".
Json entry_value_json(const od::Value &value);

/// A value the file writes for the entry (DefaultValue, LowLimit, HighLimit, ParameterValue),
/// read by its type and given as entry_value_json gives it; null when the file gives none, when
/// the text is no value of the type, and for a $NODEID form of an integer while no node ID is
/// known (`node` 0). The text as written goes beside it ("default_text").
Json file_value_json(const od::Entry &entry, const std::optional<std::string> &text, uint8_t node);

/// An upload decoded by the entry's type: "node 5  0x1017:00  Producer heartbeat time
/// UNSIGNED16 0x03E8 (1000)"; throws od::ValueError when the bytes do not fit the type.
Shown format_entry_upload(uint8_t node, const od::Entry &entry, std::span<const uint8_t> bytes);
/// A confirmed write of an entry: "node 5  0x1017:00  Producer heartbeat time  written 0x03E8
/// (1000): E8 03".
Shown format_entry_download(uint8_t node, const od::Entry &entry, std::span<const uint8_t> written);

/// One entry of a file as `od show` lists it, as text and as a JSON object: "default",
/// "low_limit", "high_limit" (and "value" in a DCF) as file_value_json reads them, each with its
/// text as written beside it ("default_text", ...). `$NODEID` takes the DCF's NodeID, if any.
std::string entry_line(const od::Entry &entry);
Json entry_json(const od::Entry &entry, uint8_t node);

}  // namespace tarnix::tool
