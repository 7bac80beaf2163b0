// tarnix web's pieces without a server: the listen address, the Host, Origin and token checks,
// SDO values between JSON and bytes, forwarded messages as JSON, the stream's hub, and the
// watch of the HTTP server's connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "connections.h"
#include "guard.h"
#include "hub.h"
#include "monitor.h"
#include "numbers.h"
#include "sdo_json.h"

namespace tarnix::tool::web {
namespace {

using Json = nlohmann::ordered_json;

// One address text and the result it must parse to. The empty host of a default ListenAddress
// marks failure, so a refused text is written with {} as its third value.
struct ListenRow {
  const char *name;
  const char *text;
  ListenAddress expected;  ///< host empty: a usage error
};

class ListenTest : public testing::TestWithParam<ListenRow> {};

// A row's expected host picks the branch: empty wants the exception, anything else wants the
// parsed address. The name localhost is refused here, although host_allowed accepts it in a Host
// header.
TEST_P(ListenTest, ReadsNumericAddressesOnly) {
  const ListenRow &row = GetParam();
  if (row.expected.host.empty()) {
    EXPECT_THROW(parse_listen(row.text), UsageError);
  } else {
    // The whole struct is compared, so host, port and flag must agree. The brackets are syntax and
    // not part of the host: "[::1]:8080" gives "::1".
    EXPECT_EQ(parse_listen(row.text), row.expected);
  }
}

// Port 0 is accepted, while 65536 is one more than 16 bits can hold. An IPv6 address needs its
// brackets because the colon before the port could otherwise belong to the address, and an IPv4
// address may not have them. The lambda makes each row's name part of the test's name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ListenTest,
    testing::Values(ListenRow{"Loopback", "127.0.0.1:8080", {"127.0.0.1", 8080, true}},
                    ListenRow{"OtherLoopback", "127.1.2.3:0", {"127.1.2.3", 0, true}},
                    ListenRow{"Every", "0.0.0.0:80", {"0.0.0.0", 80, false}},
                    ListenRow{"Lan", "192.168.1.5:8080", {"192.168.1.5", 8080, false}},
                    ListenRow{"V6Loopback", "[::1]:8080", {"::1", 8080, true}},
                    ListenRow{"V6Every", "[::]:8080", {"::", 8080, false}},
                    ListenRow{"Name", "localhost:8080", {}}, ListenRow{"NoPort", "127.0.0.1", {}},
                    ListenRow{"EmptyPort", "127.0.0.1:", {}},
                    ListenRow{"PortTooLarge", "127.0.0.1:65536", {}},
                    ListenRow{"V6WithoutBrackets", "::1:8080", {}},
                    ListenRow{"V4InBrackets", "[127.0.0.1]:8080", {}}, ListenRow{"Empty", "", {}}),
    [](const auto &row) { return std::string(row.param.name); });

// The inverse of what parse_listen does with brackets: an address that has colons itself gets
// them, so that the port's colon can be told apart.
TEST(AuthorityTest, BracketsAnIpv6Address) {
  EXPECT_EQ(authority("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(authority("::1", 8080), "[::1]:8080");
}

// A Host header, the port the server listens on, and whether the two go together.
struct HostRow {
  const char *name;
  const char *host;
  uint16_t port;
  bool allowed;
};

class HostTest : public testing::TestWithParam<HostRow> {};

// A browser puts the name from the page's URL into Host, so a foreign name that resolves to this
// machine still shows as that name. Numeric addresses and localhost pass; other names do not,
// whatever they resolve to.
TEST_P(HostTest, AllowsAddressesAndLocalhostOnTheServersPort) {
  EXPECT_EQ(host_allowed(GetParam().host, GetParam().port), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostTest,
    testing::Values(HostRow{"Loopback", "127.0.0.1:8080", 8080, true},
                    HostRow{"Localhost", "localhost:8080", 8080, true},
                    HostRow{"LocalhostAnyCase", "LocalHost:8080", 8080, true},
                    HostRow{"V6", "[::1]:8080", 8080, true},
                    HostRow{"LanAddress", "192.168.1.5:8080", 8080, true},
                    HostRow{"DefaultPort", "127.0.0.1", 80, true},
                    HostRow{"DefaultPortElsewhere", "127.0.0.1", 8080, false},
                    HostRow{"OtherPort", "127.0.0.1:8081", 8080, false},
                    HostRow{"RebindingName", "attacker.example:8080", 8080, false},
                    HostRow{"LocalhostSuffix", "localhost.attacker.example:8080", 8080, false},
                    HostRow{"NumericLookalike", "127.0.0.1.nip.example:8080", 8080, false},
                    HostRow{"PortNotNumber", "127.0.0.1:80a", 8080, false},
                    HostRow{"EmptyPort", "127.0.0.1:", 8080, false},
                    HostRow{"V6Unclosed", "[::1:8080", 8080, false},
                    HostRow{"Missing", "", 8080, false}),
    [](const auto &row) { return std::string(row.param.name); });

// The Origin and Host headers of one request; the server's port is not given separately, since
// Host carries it.
struct OriginRow {
  const char *name;
  const char *origin;
  const char *host;
  bool allowed;
};

class OriginTest : public testing::TestWithParam<OriginRow> {};

TEST_P(OriginTest, AllowsThePagesOwnOriginOrNone) {
  EXPECT_EQ(origin_allowed(GetParam().origin, GetParam().host), GetParam().allowed);
}

// The row Longer has the page's own origin as its beginning: port 80800 starts with 8080, so a
// comparison of prefixes would let it through. Https differs in the scheme alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, OriginTest,
    testing::Values(OriginRow{"None", "", "127.0.0.1:8080", true},
                    OriginRow{"Own", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
                    OriginRow{"OwnAnyCase", "http://LOCALHOST:8080", "localhost:8080", true},
                    OriginRow{"OtherSite", "http://attacker.example", "127.0.0.1:8080", false},
                    OriginRow{"OtherPort", "http://127.0.0.1:9999", "127.0.0.1:8080", false},
                    OriginRow{"Https", "https://127.0.0.1:8080", "127.0.0.1:8080", false},
                    OriginRow{"Null", "null", "127.0.0.1:8080", false},
                    OriginRow{"Longer", "http://127.0.0.1:80800", "127.0.0.1:8080", false}),
    [](const auto &row) { return std::string(row.param.name); });

// The near misses differ in one place each: the case of the last digit, one digit fewer, one digit
// more. Neither a part of the token nor a longer text may pass.
TEST(TokenTest, NeedsBearerAndTheWholeToken) {
  const std::string token = "0123456789abcdef";
  EXPECT_TRUE(token_matches("Bearer 0123456789abcdef", token));
  EXPECT_FALSE(token_matches("Bearer 0123456789abcdeF", token));
  EXPECT_FALSE(token_matches("Bearer 0123456789abcde", token));
  EXPECT_FALSE(token_matches("Bearer 0123456789abcdef0", token));
  EXPECT_FALSE(token_matches("bearer 0123456789abcdef", token));
  EXPECT_FALSE(token_matches("0123456789abcdef", token));
  EXPECT_FALSE(token_matches("", token));
  EXPECT_FALSE(token_matches("Bearer ", ""));
}

// 64 hex digits stand for 32 bytes. The npos result means that no character lies outside the
// lower-case digits, and two calls in a row must not give the same token.
TEST(TokenTest, NewTokensAre64HexDigitsAndDiffer) {
  const std::string a = new_token();
  const std::string b = new_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

/// An SDO value: the type named, the JSON value, the bytes, and the answer decoded from them.
struct ValueRow {
  const char *name;
  const char *type;
  Json value;
  // In the order they are sent, lowest byte first for numbers: 1000 is 0x03E8, so E8 03.
  std::vector<uint8_t> bytes;
  Json decoded;  ///< type, value and text; null: the value is refused
};

class SdoValueTest : public testing::TestWithParam<ValueRow> {};

// Encoding and decoding are each checked against the row, not against each other, because a value
// need not come back as it was written: "0x3E8" returns as the number 1000 with the text "0x03E8".
TEST_P(SdoValueTest, EncodesAndDecodes) {
  const ValueRow &row = GetParam();
  // With no entry from a file, the type name alone decides the entry. The 5 is the node ID, which
  // $NODEID stands for: $NODEID+0x180 becomes 0x185, that is 389.
  const std::optional<od::Entry> entry = value_entry(row.type, nullptr, 5, 0x2000, 1);
  ASSERT_TRUE(entry);
  if (row.decoded.is_null()) {
    // Any exception counts as a refusal here, and the row's bytes are not looked at.
    EXPECT_ANY_THROW(encode_json(*entry, row.value, 5));
    return;
  }
  EXPECT_EQ(encode_json(*entry, row.value, 5), row.bytes);
  EXPECT_EQ(decode_json(*entry, row.bytes), row.decoded);
}

// The text of an unsigned number is hex, zero-filled to two digits per byte; that of a signed one
// is decimal. As an i16, -1000 is 65536 - 1000 = 64536 = 0xFC18, sent as 18 FC. The aliases str
// and hex come back under the names vs and os. 2^53 = 9007199254740992 is still a JSON number, and
// the next value up is already text.
INSTANTIATE_TEST_SUITE_P(
    Rows, SdoValueTest,
    testing::Values(
        ValueRow{"U16Number",
                 "u16",
                 1000,
                 {0xE8, 0x03},
                 {{"type", "u16"}, {"value", 1000}, {"text", "0x03E8"}}},
        ValueRow{"U16HexText",
                 "u16",
                 "0x3E8",
                 {0xE8, 0x03},
                 {{"type", "u16"}, {"value", 1000}, {"text", "0x03E8"}}},
        ValueRow{"U32",
                 "u32",
                 5526094,
                 {0x4E, 0x52, 0x54, 0x00},
                 {{"type", "u32"}, {"value", 5526094}, {"text", "0x0054524E"}}},
        ValueRow{"I16Negative",
                 "i16",
                 -1000,
                 {0x18, 0xFC},
                 {{"type", "i16"}, {"value", -1000}, {"text", "-1000"}}},
        ValueRow{"NodeIdForm",
                 "u32",
                 "$NODEID+0x180",
                 {0x85, 0x01, 0x00, 0x00},
                 {{"type", "u32"}, {"value", 389}, {"text", "0x00000185"}}},
        ValueRow{"Boolean", "b", true, {0x01}, {{"type", "b"}, {"value", true}, {"text", "1"}}},
        ValueRow{"Real",
                 "r32",
                 1.5,
                 {0x00, 0x00, 0xC0, 0x3F},
                 {{"type", "r32"}, {"value", 1.5}, {"text", "1.5"}}},
        ValueRow{"VisibleString",
                 "vs",
                 "TX",
                 {0x54, 0x58},
                 {{"type", "vs"}, {"value", "TX"}, {"text", "TX"}}},
        ValueRow{"StrAlias",
                 "str",
                 "TX",
                 {0x54, 0x58},
                 {{"type", "vs"}, {"value", "TX"}, {"text", "TX"}}},
        ValueRow{"OctetString",
                 "os",
                 "E8 03",
                 {0xE8, 0x03},
                 {{"type", "os"}, {"value", "E803"}, {"text", "E803"}}},
        ValueRow{"HexAlias",
                 "hex",
                 "e803",
                 {0xE8, 0x03},
                 {{"type", "os"}, {"value", "E803"}, {"text", "E803"}}},
        // Beyond 2^53 a value is its decimal text, which JavaScript reads without loss.
        ValueRow{
            "U64Largest",
            "u64",
            UINT64_MAX,
            {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
            {{"type", "u64"}, {"value", "18446744073709551615"}, {"text", "0xFFFFFFFFFFFFFFFF"}}},
        ValueRow{"U64AsDecimalText",
                 "u64",
                 "9007199254740993",
                 {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00},
                 {{"type", "u64"}, {"value", "9007199254740993"}, {"text", "0x0020000000000001"}}},
        ValueRow{"U64TwoTo53",
                 "u64",
                 9007199254740992u,
                 {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00},
                 {{"type", "u64"}, {"value", 9007199254740992u}, {"text", "0x0020000000000000"}}},
        ValueRow{
            "I64Smallest",
            "i64",
            INT64_MIN,
            {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
            {{"type", "i64"}, {"value", "-9223372036854775808"}, {"text", "-9223372036854775808"}}},
        ValueRow{"U8TooLarge", "u8", 256, {}, nullptr},
        ValueRow{"U8Negative", "u8", -1, {}, nullptr},
        ValueRow{"U16NotANumber", "u16", "ten", {}, nullptr},
        ValueRow{"NumberForString", "vs", 5, {}, nullptr},
        ValueRow{"Array", "u8", Json::array({1}), {}, nullptr},
        ValueRow{"Null", "u8", nullptr, {}, nullptr}),
    [](const auto &row) { return std::string(row.param.name); });

// The device's four bytes hold two characters and two zeros; the zeros are dropped from both value
// and text.
TEST(SdoValueTest, AStringEntrysPaddingIsNoPartOfItsText) {
  const std::optional<od::Entry> entry = value_entry("vs", nullptr, 5, 0x1008, 0);
  EXPECT_EQ(decode_json(*entry, std::vector<uint8_t>{'T', 'X', 0, 0}),
            (Json{{"type", "vs"}, {"value", "TX"}, {"text", "TX"}}));
}

// Four bytes for a two-byte type are an error. Reading just the first two would give 0x0201 = 513,
// a plausible but wrong number.
TEST(SdoValueTest, ABytesCountThatIsNotTheTypesIsRefused) {
  const std::optional<od::Entry> entry = value_entry("u16", nullptr, 5, 0x1018, 1);
  EXPECT_THROW(decode_json(*entry, std::vector<uint8_t>{1, 2, 3, 4}), od::ValueError);
}

// A named type wins over the file's entry, an empty name falls back to that entry, and with
// neither there is no entry at all.
TEST(SdoValueTest, TheFilesEntryUnlessATypeIsNamed) {
  od::Entry file_entry;
  file_entry.index = 0x1017;
  file_entry.name = "Producer heartbeat time";
  file_entry.type = od::DataType::unsigned16;
  file_entry.high_limit = "1000";
  const std::optional<od::Entry> from_file = value_entry("", &file_entry, 5, 0x1017, 0);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(*from_file, file_entry);
  EXPECT_THROW(encode_json(*from_file, 2000, 5), od::ValueError);  // above the file's limit
  // The entry made for a named type does not take over the file's high limit of 1000, so the 2000
  // refused above is encoded here: 0x07D0, sent as D0 07 00 00.
  const std::optional<od::Entry> named = value_entry("u32", &file_entry, 5, 0x1017, 0);
  EXPECT_EQ(named->type, od::DataType::unsigned32);
  EXPECT_EQ(encode_json(*named, 2000, 5), (std::vector<uint8_t>{0xD0, 0x07, 0x00, 0x00}));
  // Having nothing to go by gives an empty optional, which the caller must check before use; a
  // type name that is not known throws instead.
  EXPECT_FALSE(value_entry("", nullptr, 5, 0x1017, 0));
  EXPECT_THROW(value_entry("u12", nullptr, 5, 0x1017, 0), BadInput);
}

// One, two and four bytes are taken as an unsigned number of that width. Eight printable
// characters are taken as text, and six bytes that are not printable stay raw octets.
TEST(SdoValueTest, GuessesTheTypeOfBytesNoOneDescribes) {
  EXPECT_EQ(guessed_type(std::vector<uint8_t>{0x7F}), od::DataType::unsigned8);
  EXPECT_EQ(guessed_type(std::vector<uint8_t>{0xE8, 0x03}), od::DataType::unsigned16);
  EXPECT_EQ(guessed_type(std::vector<uint8_t>{0x91, 0x01, 0x0F, 0x00}), od::DataType::unsigned32);
  EXPECT_EQ(guessed_type(std::vector<uint8_t>{'T', 'a', 'r', 'n', 'i', 'x', ' ', 'n'}),
            od::DataType::visible_string);
  EXPECT_EQ(guessed_type(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), od::DataType::octet_string);
}

// Each result is a pair of the stream's event name and its JSON. An ordered_json object compares
// its keys in order too, so moving a field in event_json fails this test.
TEST(EventJsonTest, EachKindWithItsMeaning) {
  const FixedBytes<5> manufacturer{1, 2, 3, 4, 5};
  // Two of the eight possible bytes are set, and the JSON below has just those two: the length in
  // use counts, not the capacity. The SDO frame spells out its last zeros and so keeps eight.
  const FixedBytes<8> pdo{0xAA, 0x01};
  const FixedBytes<8> frame{0x4B, 0x01, 0x64, 0x01, 0xE8, 0x03, 0, 0};
  // The error register 0x11 has bits 0 and 4 set, which are named generic and communication.
  EXPECT_EQ(event_json(Emergency{5, 0x85, 0x8130, 0x11, manufacturer}, 1000),
            (std::pair<std::string, Json>{"emergency",
                                          {{"time", 1000},
                                           {"node", 5},
                                           {"cob_id", 0x85},
                                           {"code", 0x8130},
                                           {"meaning", "life guard error or heartbeat error"},
                                           {"error_register", 0x11},
                                           {"register_bits", "generic, communication"},
                                           {"manufacturer", {1, 2, 3, 4, 5}}}}));
  EXPECT_EQ(event_json(ModuleEvent{2, 5}, 1000),
            (std::pair<std::string, Json>{
                "module", {{"time", 1000}, {"number", 2}, {"node", 5}, {"name", "node boot-up"}}}));
  // A number without a known meaning still gets a readable name, made from the number itself.
  EXPECT_EQ(event_json(ModuleEvent{200, 0}, 1000).second["name"], "module event 200");
  EXPECT_EQ(event_json(PdoEvent{0x185, pdo}, 1000),
            (std::pair<std::string, Json>{
                "pdo", {{"time", 1000}, {"cob_id", 0x185}, {"data", {0xAA, 0x01}}}}));
  EXPECT_EQ(
      event_json(SdoEvent{5, 0x585, frame}, 1000),
      (std::pair<std::string, Json>{"sdo",
                                    {{"time", 1000},
                                     {"node", 5},
                                     {"cob_id", 0x585},
                                     {"frame", {0x4B, 0x01, 0x64, 0x01, 0xE8, 0x03, 0, 0}}}}));
}

// The hub keeps three events. Five are published with the ids 1 to 5, so 1 and 2 are gone and a
// stream starting at 0 gets 3, 4 and 5. A wait of 0 ms returns what is there without blocking.
TEST(EventHubTest, NumbersKeepsTheNewestAndReplaysAfterAnId) {
  EventHub hub(3, 2);
  for (int k = 1; k <= 5; ++k)
    hub.publish("state", Json{{"k", k}});
  EXPECT_EQ(hub.last_id(), 5u);
  const std::vector<StreamEvent> kept = hub.wait_after(0, std::chrono::milliseconds(0));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].id, 3u);
  // The empty line at the end closes an event in the text/event-stream format. The id is what a
  // browser sends back as Last-Event-ID when it reconnects.
  EXPECT_EQ(sse_text(kept[0]), "id: 3\nevent: state\ndata: {\"k\":3}\n\n");
  EXPECT_EQ(hub.wait_after(4, std::chrono::milliseconds(0)).size(), 1u);
  EXPECT_TRUE(hub.wait_after(5, std::chrono::milliseconds(0)).empty());
}

TEST(EventHubTest, AWaitingStreamWakesForAnEventAndForTheEnd) {
  EventHub hub(8, 2);
  std::vector<StreamEvent> got;
  // It does not matter whether the thread waits before or after the publish below: an event
  // already kept with an id above 0 is returned at once. The ten seconds are just an upper bound,
  // and got may be read only after join.
  std::thread stream([&] { got = hub.wait_after(0, std::chrono::seconds(10)); });
  hub.publish("emergency", Json{{"code", 0x8130}});
  stream.join();
  ASSERT_EQ(got.size(), 1u);
  // JSON has no hex numbers, so 0x8130 appears as 33072.
  EXPECT_EQ(got[0].data, "{\"code\":33072}");
  // Id 1 is the newest, so this wait has nothing to return until close() ends it. An empty result
  // alone could also be a timeout; closed() tells the two apart.
  std::thread ending([&] { got = hub.wait_after(1, std::chrono::seconds(10)); });
  hub.close();
  ending.join();
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(hub.closed());
}

// The hub's second argument is the number of streams allowed at once, here two. After close() one
// stream is given back, so a place is free and the last refusal comes from the closing, not from
// the count.
TEST(EventHubTest, StreamsAreCounted) {
  EventHub hub(8, 2);
  EXPECT_TRUE(hub.open_stream());
  EXPECT_TRUE(hub.open_stream());
  EXPECT_FALSE(hub.open_stream());
  hub.close_stream();
  EXPECT_TRUE(hub.open_stream());
  hub.close();
  hub.close_stream();
  EXPECT_FALSE(hub.open_stream());
}

/// A connection as the watch sees it: a socket pair, whose far end tells whether the watch shut
/// the near one.
class Socket {
 public:
  Socket() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0); }
  ~Socket() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // A copy would close the same two descriptors a second time, perhaps after the system had given
  // their numbers to something else.
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  int fd() const { return ends_[0]; }
  // Nothing is ever written to the pair, so the far end becomes readable only at the end of the
  // stream, where recv returns 0. The poll does not block, and the end stays readable, so asking
  // again gives the same answer.
  bool shut() const {
    pollfd far{ends_[1], POLLIN, 0};
    char byte = 0;
    return ::poll(&far, 1, 0) == 1 && ::recv(ends_[1], &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  // The near end, given to the watch, comes first, then the far end that shut() reads.
  int ends_[2] = {-1, -1};
};

// Two connections open together, but only one gets a request. A connection is timed while it waits
// for a request, not while its request is being answered.
TEST(ConnectionWatchTest, ARequestNotWholeInTimeIsClosedAndABusyConnectionIsNot) {
  using namespace std::chrono_literals;
  // The limit of 100 connections is far above the two used, so a shut socket can only come from
  // the 300 ms.
  ConnectionWatch watch(300ms, 100);
  const Socket waiting;
  const Socket busy;
  watch.opened(&waiting, waiting.fd());
  watch.opened(&busy, busy.fd());
  watch.request_arrived(&busy);
  // Twice the time allowed, which leaves the watch room to notice on a slow machine.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(waiting.shut());
  EXPECT_FALSE(busy.shut());
  // Answered, it waits for its next request as long, and no longer.
  watch.answered(&busy);
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(busy.shut());
  watch.closed(&waiting);
  watch.closed(&busy);
  EXPECT_EQ(watch.size(), 0u);
}

// Shows the order in which connections are given up: idle ones first, even if younger, then those
// waiting longest for a first request. Those with a request in progress, 2 and 3, stay open
// throughout.
TEST(ConnectionWatchTest, NearTheLimitIdleConnectionsMakeRoomFirstThenTheOldestWaiting) {
  using namespace std::chrono_literals;
  // The ten seconds are far longer than the test's sleeps, so no connection is shut for being
  // late.
  ConnectionWatch watch(10s, 8);  // room is made at 8, down to 6
  std::array<Socket, 10> sockets;
  // The watch knows a connection by its address, so the sockets sit in an array, where they do not
  // move.
  const auto open = [&](std::size_t k) { watch.opened(&sockets[k], sockets[k].fd()); };
  // Lists the shut sockets as a string of their indexes; with ten sockets each index is one digit,
  // so "45" means 4 and 5.
  const auto shut = [&] {
    std::string which;
    for (std::size_t k = 0; k < sockets.size(); ++k)
      if (sockets[k].shut()) which += std::to_string(k);
    return which;
  };
  for (std::size_t k = 0; k < 6; ++k)
    open(k);  // 0 and 1 wait for a request; 2 to 5 have sent one
  for (std::size_t k = 2; k < 6; ++k)
    watch.request_arrived(&sockets[k]);
  // Makes 4 and 5 start their idle time later than 0 and 1 began to wait. Were age alone to
  // decide, 0 and 1 would go first.
  std::this_thread::sleep_for(100ms);
  watch.answered(&sockets[4]);  // 4 and 5: idle keep-alive connections, younger than 0 and 1
  watch.answered(&sockets[5]);
  // Gives the older connections an age that 6 and 7, opened next, do not have.
  std::this_thread::sleep_for(600ms);
  open(6);
  open(7);
  // Opening 7 makes eight, so two must go to get down to six: the idle 4 and 5.
  EXPECT_EQ(shut(), "45");
  // Once these are reported closed, six are left: 0 to 3, 6 and 7. Opening 8 and 9 brings the
  // count back to eight and makes room a second time.
  watch.closed(&sockets[4]);
  watch.closed(&sockets[5]);
  // No idle one left: the oldest waiting go; 6 and 7, which began just now, stay.
  open(8);
  open(9);
  // 4 and 5 are still listed because their far ends stay at the end of the stream; new are 0 and
  // 1.
  EXPECT_EQ(shut(), "0145");
}

}  // namespace
}  // namespace tarnix::tool::web
