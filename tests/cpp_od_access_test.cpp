// Typed access by name from C++: Node::read and Node::write with an entry of a dictionary read
// from the test EDS, against the scripted module: the exact command texts, the values typed by
// the file, and a value the entry refuses, which sends nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "support/scripted_module.h"
#include "tarnix.hpp"
#include "tarnix_od.hpp"

namespace tarnix {
namespace {

using test::ScriptedModule;
using Strings = std::vector<std::string>;

// Checks reading and writing dictionary entries through Node against a scripted module, without
// hardware. A Fixture registers the replies and configures a link for node 5; a test then calls
// Node(5) with an entry looked up by name and compares the decoded value or error with the
// commands the module received. Both error styles are exercised: the overloads that throw and
// those that fill an error_code.
static_assert(DictionaryEntry<od::Entry>);
static_assert(!DictionaryEntry<uint16_t>);
static_assert(noexcept(std::declval<Node &>().read(std::declval<const od::Entry &>(),
                                                   std::declval<std::error_code &>())));

const od::Dictionary &dictionary() {
  // Loaded once, on first use, and kept until exit, so references to its entries stay valid across
  // tests. The path starts from this source file, not the working directory.
  static const od::Dictionary dict = [] {
    od::Diagnostics diagnostics;
    return od::Dictionary::load(
        std::filesystem::path(__FILE__).parent_path() / "od" / "io_device.eds", diagnostics);
  }();
  return dict;
}

/// A configured link on a fresh scripted module that answers `command` with `lines`.
struct Fixture {
  // Declared before the link so that it is destroyed after it.
  ScriptedModule module;
  std::optional<Link> link;
  Fixture(const std::string &command, Strings lines) {
    module.answer("C05", {">"});
    module.answer("Q00", {">"});
    module.answer(command, std::move(lines));
    // Comes last because configuring sends C05, whose answer must already be registered.
    link.emplace(5);
  }
};

TEST(EntryAccess, ReadsByNameTypedByTheFile) {
  const od::Dictionary &dict = dictionary();
  struct Row {
    const char *name;
    std::string command;
    std::string reply;
    od::Value value;
  };
  // Reply data is low byte first: E803 is 0x03E8, or 1000. In the last row 18FC is 0xFC18, which a
  // signed 16-bit entry turns into -1000.
  const Row rows[] = {
      {"Producer heartbeat time", "S05101700",
       ">i058"
       "4B171000E8030000",
       uint64_t{1000}},
      {"identity object.vendor-id", "S05101801",
       ">i058"
       "431810014E525400",
       uint64_t{0x0054524E}},
      {"Analogue input 1", "S05640101",
       ">i058"
       "4B01640118FC0000",
       int64_t{-1000}},
  };
  for (const Row &row : rows) {
    for (const bool throwing : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (throwing ? ", throwing" : ", with error_code"));
      // A new fixture for each pass keeps sent() down to C05 and this one read.
      Fixture f(row.command, {row.reply});
      std::error_code ec;
      const od::Value value =
          throwing ? Node(5).read(dict[row.name]) : Node(5).read(dict[row.name], ec);
      EXPECT_FALSE(ec);
      EXPECT_EQ(value, row.value);
      EXPECT_EQ(f.module.sent(), (Strings{"C05", row.command}));
    }
  }
}

TEST(EntryAccess, AValueOfAnotherSizeThanTheFilesIsRefused) {
  const od::Entry &heartbeat = dictionary()["Producer heartbeat time"];
  {
    // The leading 43 announces four data bytes, where the heartbeat entry holds two (4B in the
    // test above).
    Fixture f("S05101700", {">i058"
                            "43171000E8030000"});
    EXPECT_THROW(Node(5).read(heartbeat), od::ValueError);
  }
  Fixture f("S05101700", {">i058"
                          "43171000E8030000"});
  std::error_code ec;
  EXPECT_EQ(Node(5).read(heartbeat, ec), od::Value{});
  EXPECT_EQ(ec, errc::wrong_size);
}

TEST(EntryAccess, WritesByNameOnlyWhatTheEntryTakes) {
  const od::Dictionary &dict = dictionary();
  {
    // The data ends in E803, 1000 as two bytes with the low byte first.
    Fixture f("s0510170002dE803", {">i058"
                                   "6017100000000000"});
    Node(5).write(dict["Producer heartbeat time"], 1000);
    EXPECT_EQ(f.module.sent(), (Strings{"C05", "s0510170002dE803"}));
  }
  {
    Fixture f("s0520000002dF401", {">i058"
                                   "6000200000000000"});
    std::error_code ec;
    Node(5).write(dict["Blink period"], uint64_t{500}, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(f.module.sent(), (Strings{"C05", "s0520000002dF401"}));
  }
  // Below the file's limits (50 to 5000): refused by the entry, nothing sent.
  Fixture f("s05200000", {});
  EXPECT_THROW(Node(5).write(dict["Blink period"], 10), od::ValueError);
  std::error_code ec;
  Node(5).write(dict["Blink period"], 10, ec);
  EXPECT_EQ(ec, errc::parameter);
  // C05 comes from the fixture's configuration, so neither refused write reached the module.
  EXPECT_EQ(f.module.sent(), Strings{"C05"});
}

}  // namespace
}  // namespace tarnix
