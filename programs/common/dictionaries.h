// Device files a program was given (--eds [NODE=]FILE): the dictionary of each node, entries
// found by index or name with messages a person can act on, and values as text by an entry's
// CiA 301 type, checked against its access, type and limits before anything is sent.
#pragma once

#include <cstdint>
#include <memory>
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

/// Reads a device file whole; throws UsageError naming the file with each error.
std::shared_ptr<const od::Dictionary> load_device_file(const std::string &path);

/// The one entry a name fits; throws UsageError saying why none or more than one does.
const od::Entry &find_entry(const od::Dictionary &dictionary, std::string_view name);

/// "Producer heartbeat time", "Identity object.Vendor-ID": how an entry is named.
std::string entry_label(const od::Entry &entry);

/// The bytes a write of text carries, by the entry's type; throws UsageError when the entry
/// cannot be written, the text is no value of its type or lies outside its limits.
std::vector<uint8_t> encode_entry_text(const od::Entry &entry, std::string_view text, uint8_t node);

/// The value as the file's type shows it: "0x03E8 (1000)", "-5", "\"TX-401\"", "0102AB".
std::string entry_value_text(const od::Entry &entry, const od::Value &value);
/// The value as a JSON value: a number, a string, or hex digits for bytes.
Json entry_value_json(const od::Value &value);

/// An upload decoded by the entry's type: "node 5  0x1017:00  Producer heartbeat time
/// UNSIGNED16 0x03E8 (1000)"; throws od::ValueError when the bytes do not fit the type.
Shown format_entry_upload(uint8_t node, const od::Entry &entry, std::span<const uint8_t> bytes);
/// A confirmed write of an entry: "node 5  0x1017:00  Producer heartbeat time  written 0x03E8
/// (1000): E8 03".
Shown format_entry_download(uint8_t node, const od::Entry &entry, std::span<const uint8_t> written);

/// One entry of a file as `od show` lists it, as text and as a JSON object.
std::string entry_line(const od::Entry &entry);
Json entry_json(const od::Entry &entry);

}  // namespace tarnix::tool
