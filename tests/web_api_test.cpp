// tarnix web's JSON API and live stream against the simulated module, through an HTTP client:
// every endpoint with its answers and error statuses, the token, Host and Origin checks, the
// fixed file list, the size and connection limits, and the gateway served beside the page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http.h"
#include "server.h"

namespace tarnix::tool::web {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Handed to the server in its options, so the tests know the token without having to read it from
// what the server prints.
constexpr const char *kToken = "test-token-0123456789";

/// A request and the exact answer it gets: status and JSON body.
struct ApiRow {
  const char *method;
  // Already percent-encoded where needed, since it is sent as it stands: a space in an entry's
  // name is written %20.
  std::string path;
  std::string body;
  int status;
  // Compared as a whole, so a member too many fails as well as one missing. An ordered_json keeps
  // its members in the order they were added and compares them in that order, so a row must list
  // them as the server writes them.
  Json answer;
};

// Each test gets a server of its own, with a fresh simulated module behind it and a client
// connected to it. Nodes 2 and 5 are on the simulated bus, and what one test writes or switches is
// gone before the next begins. Derived fixtures override SetUp to start the server with other
// options.
class WebApiTest : public testing::Test {
 protected:
  // The empty path means no gateway socket; the status endpoint then reports it as null.
  void SetUp() override { start_server({}); }

  // Meant to be called once, from SetUp. The asserts here only return from this function, but a
  // fatal failure during SetUp makes GoogleTest skip the test body, so no test runs against a
  // server that did not start.
  void start_server(const std::string &gateway_socket, const std::string &eds = TARNIX_TEST_EDS) {
    ::unsetenv("TARNIX_COM0");  // the simulated module of a test before set it
    WebOptions options;
    // Port 0 lets the system choose a free port, so test programs can run side by side. The real
    // number is known only after start(), which is why the client is made afterwards from port().
    options.listen = {"127.0.0.1", 0, true};
    options.token = kToken;
    // Only node 5 has a dictionary file. Node 2 stays without one on purpose of several tests: it
    // must be addressed by index, its answers carry no entry names, and writing to it may need a
    // type in the body.
    options.eds = {{5, eds}};
    // Short enough that several samples of the inputs fall within the 5 s for which the stream
    // tests wait.
    options.sample_period = 100ms;
    options.gateway_socket = gateway_socket;
    server_ = std::make_unique<WebServer>(options);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Longer than the longest call lasts on a loaded machine, where polls take longer: a PDO
    // installation waits its whole budget of 50001 polls, 5 s here and over 10 s on a busy one.
    client_->set_read_timeout(60, 0);
    // The HTTP library is Debian's, built without ThreadSanitizer: its statics are set up at
    // their first use, guarded where the sanitizer cannot see it. One request before any test
    // makes that happen on one thread, so a test's concurrent requests are not reported.
    const httplib::Result first = client_->Get("/api/status");
    ASSERT_TRUE(first && first->status == 200);
  }

  // Adds the token to a copy of the headers given. The headers are a multimap, so an Authorization
  // already among them would not be replaced but joined by a second one.
  httplib::Headers authorized(httplib::Headers headers = {}) const {
    headers.emplace("Authorization", std::string("Bearer ") + kToken);
    return headers;
  }

  // GET drops the body, PUT is sent as PUT, and any other method name is sent as POST. Tests of
  // DELETE, PATCH and the like therefore write their request over a RawConnection instead.
  httplib::Result call(const std::string &method, const std::string &path,
                       const std::string &body = "", const httplib::Headers &headers = {}) {
    if (method == "GET") return client_->Get(path, headers);
    if (method == "PUT") return client_->Put(path, headers, body, "application/json");
    return client_->Post(path, headers, body, "application/json");
  }

  /// Runs a row with the token and checks its status and whole answer.
  void expect_row(const ApiRow &row) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.body);
    const httplib::Result res = call(row.method, row.path, row.body, authorized());
    // Without an answer there is no response to look at, so this has to end the function before
    // the lines below use `res`.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, row.status);
    EXPECT_EQ(Json::parse(res->body), row.answer) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }

  // Sends no token, so each use also shows that reading needs none. It returns a value and so
  // cannot use the fatal asserts, which need a void function; a missing answer is recorded as a
  // failure and gives a null Json.
  Json get_json(const std::string &path) {
    const httplib::Result res = client_->Get(path);
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no answer");
    return res ? Json::parse(res->body) : Json();
  }

  /// Opens the live stream, runs `action` once it is open and collects its text until it holds
  /// every one of `needles` or `limit` passes; the text.
  std::string stream_until(
      const std::vector<std::string> &needles, std::chrono::milliseconds limit,
      const std::function<void()> &action = [] {}) {
    // Guards `text`, `open` and `done`, which the reader thread writes and this thread waits on.
    // After the join only this thread is left, so `text` can be returned without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool open = false;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads `text`, so it must be called with the mutex held. It searches all that has come so
    // far, so a needle cut in two by the arrival of the data is still found.
    const auto found = [&] {
      return std::ranges::all_of(
          needles, [&](const std::string &n) { return text.find(n) != std::string::npos; });
    };
    // The stream occupies its connection for as long as it lasts, so it gets a client of its own,
    // and `client_` stays free for the requests that `action` makes.
    std::thread reader([&] {
      httplib::Client stream("127.0.0.1", server_->port());
      // Ends the call when the stream falls silent. The deadline is only looked at when data
      // arrives, so without this timeout a silent stream could hold up the join below.
      stream.set_read_timeout(10, 0);
      stream.Get("/api/events", [&](const char *data, std::size_t length) {
        const std::lock_guard<std::mutex> lock(mutex);
        text.append(data, length);
        // The first data shows that the server has accepted the stream, and it is what releases
        // `action`.
        open = true;
        done = found() || std::chrono::steady_clock::now() > deadline;
        changed.notify_all();
        // Returning false makes the HTTP client give up the request, which is how the endless
        // stream is ended once the needles are found or time is up.
        return !done;
      });
      // Get has returned, perhaps without a single byte when the stream was refused or broke off.
      // Both flags are set so that neither wait below has to sit out its full time.
      const std::lock_guard<std::mutex> lock(mutex);
      open = done = true;
      changed.notify_all();
    });
    {
      // `action` must not start before the stream is open, or the event it causes could pass
      // before anybody listens.
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_until(lock, deadline, [&] { return open; });
    }
    action();
    {
      std::unique_lock<std::mutex> lock(mutex);
      // One second more than the limit, so that data arriving at the very end can still set
      // `done`.
      changed.wait_until(lock, deadline + 1s, [&] { return done; });
    }
    // The thread uses local variables of this function by reference, so it has to end before they
    // go.
    reader.join();
    return text;
  }

  std::unique_ptr<WebServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The expected description of a simulated node. Any state other than operational gets the code
// 127, so this fits only the states operational and pre-operational. The device type 983441 is
// 0x000F0191, and the I/O counts and zero outputs are those of a node nobody has written to.
Json node_json(int node, const char *state, int serial, bool with_file) {
  Json out{{"node", node},
           {"state", state},
           {"state_code", std::string(state) == "operational" ? 5 : 127},
           {"device_type", 983441},
           {"identity",
            {{"vendor_id", 0x0054524E},
             {"product_code", 0x191},
             {"revision_number", 0x00010001},
             {"serial_number", serial}}},
           {"io",
            {{"digital_inputs", 1},
             {"digital_outputs", {0}},
             {"analogue_inputs", 2},
             {"analogue_outputs", {0, 0}}}}};
  // A node with a dictionary file has three members more. They are added last because the order of
  // members counts in the comparison.
  if (with_file) {
    out["eds"] = "io_device.eds";
    out["device_name"] = "TX-401 I/O node";
    out["vendor_name"] = "Tarnix test devices";
  }
  return out;
}

// Nodes 2 and 5 are described alike apart from the serial number and the names from node 5's file.
// The error rows separate two cases: 9 is a valid node ID that is not watched, a 404, while 200
// and x are no node IDs at all, a 400.
TEST_F(WebApiTest, NodesAreThoseOfTheNodeListWithStateIdentityAndIo) {
  EXPECT_EQ(get_json("/api/nodes"), (Json{{"nodes",
                                           {node_json(2, "pre-operational", 0x1002, false),
                                            node_json(5, "pre-operational", 0x1005, true)}}}));
  EXPECT_EQ(get_json("/api/nodes/5"), node_json(5, "pre-operational", 0x1005, true));
  for (const ApiRow &row : {
           ApiRow{"GET",
                  "/api/nodes/9",
                  "",
                  404,
                  {{"error", "node 9 is not among the nodes watched"}}},
           ApiRow{"GET",
                  "/api/nodes/200",
                  "",
                  400,
                  {{"error", "node ID: '200' is out of range 0 to 127 (0x7F)"}}},
           ApiRow{"GET",
                  "/api/nodes/x",
                  "",
                  400,
                  {{"error", "node ID: 'x' is not a number (decimal or 0x hex)"}}},
       })
    expect_row(row);
}

// Checks what is fixed by the options and what is only known at run time: the address must carry
// the port the system chose, not the 0 that was asked for, and the device is a pseudo-terminal
// because the module is simulated.
TEST_F(WebApiTest, StatusSaysWhatServes) {
  const Json status = get_json("/api/status");
  EXPECT_EQ(status["version"], "1.01");
  EXPECT_EQ(status["simulated"], true);
  EXPECT_EQ(status["listen"], "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(status["sample_ms"], 100);
  EXPECT_EQ(status["sync"], (Json{{"cob_id", 128}, {"period_ms", 0}}));
  EXPECT_EQ(status["gateway_socket"], nullptr);
  EXPECT_TRUE(status["device"].get<std::string>().starts_with("/dev/pts/"));
}

// The status tells whose fault a failed read is. A malformed type, index or subindex is a 400, as
// is a type whose size does not match the bytes. An object, subindex, node or name that does not
// exist is a 404. Other refusals by the node, such as reading a write-only object, are a 502. When
// the node aborted the transfer, its abort code and meaning come as members of their own.
TEST_F(WebApiTest, SdoReadsAnswerTheValueOrWhyNot) {
  // Rows without a type show where it comes from otherwise: node 2 has no file, yet 0x1000 and
  // 0x1008 are read as u32 and text, and node 5's file supplies type and name for 0x1017. Names
  // are matched without regard to case and answered in the file's spelling, and a misspelt one is
  // answered with the closest.
  for (const ApiRow &row : {
           // The bytes are listed as they came, lowest first: 4E 52 54 00 is 0x0054524E, which is
           // 5526094.
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x1018/1?type=u32",
                  "",
                  200,
                  {{"node", 2},
                   {"index", 0x1018},
                   {"subindex", 1},
                   {"bytes", "4E525400"},
                   {"type", "u32"},
                   {"value", 5526094},
                   {"text", "0x0054524E"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x1000/0",
                  "",
                  200,
                  {{"node", 2},
                   {"index", 0x1000},
                   {"subindex", 0},
                   {"bytes", "91010F00"},
                   {"type", "u32"},
                   {"value", 983441},
                   {"text", "0x000F0191"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x1008/0",
                  "",
                  200,
                  {{"node", 2},
                   {"index", 0x1008},
                   {"subindex", 0},
                   {"bytes", "5461726E69782073696D756C6174656420492F4F206E6F6465"},
                   {"type", "vs"},
                   {"value", "Tarnix simulated I/O node"},
                   {"text", "Tarnix simulated I/O node"}}},
           ApiRow{"GET",
                  "/api/nodes/5/sdo/0x1017/0",
                  "",
                  200,
                  {{"node", 5},
                   {"index", 0x1017},
                   {"subindex", 0},
                   {"name", "Producer heartbeat time"},
                   {"bytes", "0000"},
                   {"type", "u16"},
                   {"value", 0},
                   {"text", "0x0000"}}},
           ApiRow{"GET",
                  "/api/nodes/5/sdo?name=identity%20object.vendor-id",
                  "",
                  200,
                  {{"node", 5},
                   {"index", 0x1018},
                   {"subindex", 1},
                   {"name", "Identity object.Vendor-ID"},
                   {"bytes", "4E525400"},
                   {"type", "u32"},
                   {"value", 5526094},
                   {"text", "0x0054524E"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x1018/7?type=u32",
                  "",
                  404,
                  {{"error",
                    "node 2: read 0x1018:07: SDO abort 0x06090011 sub-index does not "
                    "exist: RES_SDO_ABORT: the node answered with an SDO abort frame"},
                   {"abort_code", 0x06090011},
                   {"meaning", "sub-index does not exist"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x2FFF/0",
                  "",
                  404,
                  {{"error",
                    "node 2: read 0x2FFF:00: SDO abort 0x06020000 object does not exist "
                    "in the object dictionary: RES_SDO_ABORT: the node answered with an "
                    "SDO abort frame"},
                   {"abort_code", 0x06020000},
                   {"meaning", "object does not exist in the object dictionary"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x2000/0",
                  "",
                  502,
                  {{"error",
                    "node 2: read 0x2000:00: SDO abort 0x06010001 attempt to read a "
                    "write-only object: RES_SDO_ABORT: the node answered with an SDO "
                    "abort frame"},
                   {"abort_code", 0x06010001},
                   {"meaning", "attempt to read a write-only object"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x1018/1?type=u16",
                  "",
                  400,
                  {{"error", "node 2 (0x1018:01, UNSIGNED16): UNSIGNED16 has 2 bytes, not 4"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x1018/1?type=u12",
                  "",
                  400,
                  {{"error",
                    "type 'u12' is none of b i8 i16 i24 i32 i40 i48 i56 i64 u8 u16 u24 "
                    "u32 u40 u48 u56 u64 r32 r64 t td vs os us d (or str, hex)"}}},
           ApiRow{"GET",
                  "/api/nodes/9/sdo/0x1000/0",
                  "",
                  404,
                  {{"error", "node 9: read 0x1000:00: module error 04: node not in node list"}}},
           ApiRow{"GET",
                  "/api/nodes/0/sdo/0x1000/0",
                  "",
                  400,
                  {{"error", "node ID: 0 addresses every node; name one"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x10000/0",
                  "",
                  400,
                  {{"error", "index: '0x10000' is out of range 0 to 65535 (0xFFFF)"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x1000/256",
                  "",
                  400,
                  {{"error", "subindex: '256' is out of range 0 to 255 (0xFF)"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo?name=Vendor-ID",
                  "",
                  400,
                  {{"error",
                    "node 2 has no EDS or DCF (--eds): name the entry by index and "
                    "subindex"}}},
           ApiRow{"GET",
                  "/api/nodes/5/sdo?name=Producer%20hartbeat%20time",
                  "",
                  404,
                  {{"error", "'Producer hartbeat time' names no entry of " TARNIX_TEST_EDS
                             "; closest: 'Producer heartbeat time'"}}},
       })
    expect_row(row);
}

// The rows run in order against one server, and the reads depend on the writes before them. 1000
// is sent as E803 and read back as such; "0x7D0", given as a string, is 2000 and sent as D007. The
// second write needs no type because node 5's file describes the entry, while the same body
// without a type is refused for node 2.
TEST_F(WebApiTest, SdoWritesReadBackAndRefuseWhatDoesNotFit) {
  // One byte more than the 43 that a write accepts.
  const std::string big(44, 'x');
  for (const ApiRow &row : {
           ApiRow{"PUT",
                  "/api/nodes/2/sdo/0x1017/0",
                  R"({"type":"u16","value":1000})",
                  200,
                  {{"node", 2},
                   {"index", 0x1017},
                   {"subindex", 0},
                   {"written", "E803"},
                   {"type", "u16"},
                   {"value", 1000},
                   {"text", "0x03E8"}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x1017/0?type=u16",
                  "",
                  200,
                  {{"node", 2},
                   {"index", 0x1017},
                   {"subindex", 0},
                   {"bytes", "E803"},
                   {"type", "u16"},
                   {"value", 1000},
                   {"text", "0x03E8"}}},
           ApiRow{"PUT",
                  "/api/nodes/5/sdo?name=Producer%20heartbeat%20time",
                  R"({"value":"0x7D0"})",
                  200,
                  {{"node", 5},
                   {"index", 0x1017},
                   {"subindex", 0},
                   {"name", "Producer heartbeat time"},
                   {"written", "D007"},
                   {"type", "u16"},
                   {"value", 2000},
                   {"text", "0x07D0"}}},
           ApiRow{"GET",
                  "/api/nodes/5/sdo/0x1017/0",
                  "",
                  200,
                  {{"node", 5},
                   {"index", 0x1017},
                   {"subindex", 0},
                   {"name", "Producer heartbeat time"},
                   {"bytes", "D007"},
                   {"type", "u16"},
                   {"value", 2000},
                   {"text", "0x07D0"}}},
           ApiRow{"PUT",
                  "/api/nodes/2/sdo/0x1000/0",
                  R"({"type":"u32","value":0})",
                  502,
                  {{"error",
                    "node 2: write 0x1000:00: SDO abort 0x06010002 attempt to write a "
                    "read-only object: RES_SDO_ABORT: the node answered with an SDO "
                    "abort frame"},
                   {"abort_code", 0x06010002},
                   {"meaning", "attempt to write a read-only object"}}},
           ApiRow{
               "PUT",
               "/api/nodes/2/sdo/0x1017/0",
               R"({"type":"u8","value":256})",
               400,
               {{"error", "node 2 (0x1017:00, UNSIGNED8): '256' is out of range 0 to 255 (0xFF)"}}},
           ApiRow{"PUT",
                  "/api/nodes/2/sdo/0x1017/0",
                  R"({"value":1000})",
                  400,
                  {{"error", "body: give \"type\": no EDS or DCF describes this entry"}}},
           ApiRow{"PUT",
                  "/api/nodes/2/sdo/0x1017/0",
                  R"({"type":"u16"})",
                  400,
                  {{"error", "body: \"value\" is missing"}}},
           ApiRow{"PUT",
                  "/api/nodes/2/sdo/0x1017/0",
                  R"({"type":16,"value":1})",
                  400,
                  {{"error", "body: \"type\" is a type name, such as \"u16\""}}},
           ApiRow{"PUT",
                  "/api/nodes/2/sdo/0x1017/0",
                  R"([1000])",
                  400,
                  {{"error", "body: a JSON object, such as {\"value\": 1}"}}},
           ApiRow{"PUT",
                  "/api/nodes/2/sdo/0x1008/0",
                  R"({"type":"vs","value":")" + big + R"("})",
                  400,
                  {{"error", "value: 1 to 43 bytes, not 44"}}},
           ApiRow{"PUT",
                  "/api/nodes/9/sdo/0x1017/0",
                  R"({"type":"u16","value":1})",
                  404,
                  {{"error", "node 9: write 0x1017:00: module error 04: node not in node list"}}},
       })
    expect_row(row);
  // Text that is not JSON is said in the server's words, not the parser's.
  for (const char *text : {"{", "{\"type\":\"u16\",}", "value=1"})
    expect_row({"PUT",
                "/api/nodes/2/sdo/0x1017/0",
                text,
                400,
                {{"error", "body: not JSON text; send a JSON object, such as {\"value\": 1}"}}});
}

// A command is answered with the state the node is in afterwards, and the same change reaches the
// live stream as an event. Each accepted command to node 5 is therefore checked by its answer, and
// the first one by the stream as well.
TEST_F(WebApiTest, NmtCommandsChangeTheStateAndTheStreamSaysSo) {
  const std::string text =
      stream_until({R"("node":5,"state":"operational","state_code":5})"}, 5s, [&] {
        // Sent only once the stream is open, so the change of state cannot be missed.
        expect_row({"POST",
                    "/api/nodes/5/nmt",
                    R"({"command":"start"})",
                    200,
                    {{"node", 5}, {"command", "start"}, {"state", "operational"}}});
      });
  EXPECT_NE(text.find("event: state\n"), std::string::npos) << text;
  // The order matters: node 5 is stopped, then made pre-operational, and then node 0 addresses all
  // nodes at once. That answer has no state, since there is no single node whose state could be
  // given. The two refused rows at the end change nothing.
  for (const ApiRow &row : {
           ApiRow{"POST",
                  "/api/nodes/5/nmt",
                  R"({"command":"stop"})",
                  200,
                  {{"node", 5}, {"command", "stop"}, {"state", "stopped"}}},
           ApiRow{"POST",
                  "/api/nodes/5/nmt",
                  R"({"command":"preop"})",
                  200,
                  {{"node", 5}, {"command", "preop"}, {"state", "pre-operational"}}},
           ApiRow{"POST",
                  "/api/nodes/0/nmt",
                  R"({"command":"start"})",
                  200,
                  {{"node", 0}, {"command", "start"}}},
           ApiRow{"POST",
                  "/api/nodes/5/nmt",
                  R"({"command":"run"})",
                  400,
                  {{"error", "body: \"command\" is one of start, stop, preop, reset, reset_comm"}}},
           ApiRow{"POST",
                  "/api/nodes/9/nmt",
                  R"({"command":"start"})",
                  404,
                  {{"error", "node 9: NMT command: module error 04: node not in node list"}}},
       })
    expect_row(row);
  // Node 2 was never addressed by its own number, so only the command to node 0 can have started
  // it.
  EXPECT_EQ(get_json("/api/nodes/2")["state"], "operational");
}

// Channels count from 0 and subindexes from 1: digital channel 0 is 0x6200:01 and analogue channel
// 1 is 0x6411:02. The read of node 5 shows that 85 arrived as the byte 0x55, and the read of node
// 2 shows that a write to node 5 leaves the other node's output at 0.
TEST_F(WebApiTest, OutputsAreWrittenAndShown) {
  for (const ApiRow &row : {
           ApiRow{"PUT",
                  "/api/nodes/5/do/0",
                  R"({"value":85})",
                  200,
                  {{"node", 5}, {"channel", 0}, {"value", 85}}},
           ApiRow{"GET",
                  "/api/nodes/5/sdo/0x6200/1?type=u8",
                  "",
                  200,
                  {{"node", 5},
                   {"index", 0x6200},
                   {"subindex", 1},
                   {"name", "Digital outputs.Digital outputs 1-8"},
                   {"bytes", "55"},
                   {"type", "u8"},
                   {"value", 85},
                   {"text", "0x55"}}},
           ApiRow{"PUT",
                  "/api/nodes/5/ao/1",
                  R"({"value":-1000})",
                  200,
                  {{"node", 5}, {"channel", 1}, {"value", -1000}}},
           ApiRow{"GET",
                  "/api/nodes/2/sdo/0x6411/2?type=i16",
                  "",
                  200,
                  {{"node", 2},
                   {"index", 0x6411},
                   {"subindex", 2},
                   {"bytes", "0000"},
                   {"type", "i16"},
                   {"value", 0},
                   {"text", "0"}}},
           ApiRow{"PUT",
                  "/api/nodes/5/do/0",
                  R"({"value":256})",
                  400,
                  {{"error", "body: \"value\" is outside 0 to 255"}}},
           ApiRow{"PUT",
                  "/api/nodes/5/ao/0",
                  R"({"value":"high"})",
                  400,
                  {{"error", "body: \"value\" is no integer"}}},
       })
    expect_row(row);
  // Asked for after the refused writes, so it also shows that 256 and "high" did not disturb what
  // was set before.
  const Json io = get_json("/api/nodes/5")["io"];
  // Braces around a single number make an array of one element, not a plain number.
  EXPECT_EQ(io["digital_outputs"], (Json{85}));
  EXPECT_EQ(io["analogue_outputs"], (Json{0, -1000}));
}

// The simulated node is told to raise an emergency, and the message takes the whole way through
// module and server into the stream, where its code is explained.
TEST_F(WebApiTest, AnEmergencyOfTheSimulatedModuleReachesTheStreamWithItsMeaning) {
  // 33072 is 0x8130, and 133 is 0x80 + 5, the COB-ID on which node 5 sends its emergencies by
  // default.
  const std::string needle = R"("node":5,"cob_id":133,"code":33072,)"
                             R"("meaning":"life guard error or heartbeat error",)";
  // Taken before the stream is opened, so the second allowed below covers the opening, the request
  // and the delivery together.
  const auto raised = std::chrono::steady_clock::now();
  const std::string text = stream_until({needle}, 5s, [&] {
    expect_row({"POST",
                "/api/sim/nodes/5/emergency",
                R"({"code":33072})",
                200,
                {{"node", 5}, {"action", "emergency"}, {"code", 33072}}});
  });
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s);
  // The event's name and its data must follow each other directly, as one event of the stream,
  // with the time as the first member.
  EXPECT_NE(text.find("event: emergency\ndata: {\"time\":"), std::string::npos) << text;
  EXPECT_NE(text.find(needle), std::string::npos) << text;
  // 65536 is one more than a 16-bit emergency code can hold.
  for (const ApiRow &row : {
           ApiRow{"POST",
                  "/api/sim/nodes/9/emergency",
                  R"({"code":1})",
                  404,
                  {{"error", "node 9 is not on the simulated bus"}}},
           ApiRow{"POST",
                  "/api/sim/nodes/5/emergency",
                  R"({"code":65536})",
                  400,
                  {{"error", "body: \"code\" is outside 0 to 65535"}}},
       })
    expect_row(row);
}

// No request asks for the inputs here: the server samples them by itself every 100 ms, and a
// changed value must turn up in one of the next samples. 165 is the byte set on the simulated
// node, and it is reported as the first digital input.
TEST_F(WebApiTest, InputsAreSampledIntoTheStream) {
  const std::string text =
      stream_until({R"("node":5,"time":)", R"("digital":[165],"analogue":[)"}, 5s, [&] {
        expect_row({"POST",
                    "/api/sim/nodes/5/inputs",
                    R"({"value":165})",
                    200,
                    {{"node", 5}, {"action", "inputs"}, {"value", 165}}});
      });
  EXPECT_NE(text.find("event: inputs\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("digital":[165],"analogue":[)"), std::string::npos) << text;
}

// A node that is known but silent is module error 05 and answered with 502, unlike a node missing
// from the node list, which is error 04 and a 404. Plugging it in again makes the node boot, which
// the module reports on its own.
TEST_F(WebApiTest, AnUnpluggedNodeIsAModuleErrorAndPluggedBackBoots) {
  expect_row({"POST", "/api/sim/nodes/2/unplug", "{}", 200, {{"node", 2}, {"action", "unplug"}}});
  expect_row({"GET",
              "/api/nodes/2/sdo/0x1000/0",
              "",
              502,
              {{"error", "node 2: read 0x1000:00: module error 05: node does not answer"}}});
  // The node is plugged in only after the stream is open, because its boot-up is reported once and
  // must not come before there is a listener.
  const std::string text = stream_until({R"("number":2,"node":2,"name":"node boot-up")"}, 5s, [&] {
    expect_row({"POST", "/api/sim/nodes/2/plug", "{}", 200, {{"node", 2}, {"action", "plug"}}});
  });
  EXPECT_NE(text.find("event: module\n"), std::string::npos) << text;
}

// Here the module itself goes silent, not a node. The server gives up after its budget and answers
// 504, which keeps this case apart from the 502 of a node that does not answer.
TEST_F(WebApiTest, AModuleThatDoesNotAnswerIsATimeout) {
  // The simulated module lives in this process, so the test can inject a fault directly instead of
  // going through the web API.
  sim::Module &module = *server_->simulated();
  // Longer than the read's two waits of 20001 polls last even on a slow, loaded machine, and
  // than the watch's own calls, which the silence times out too and the read waits behind; the
  // client's read timeout (60 s) is longer still.
  ASSERT_TRUE(module.inject({sim::FaultKind::kSilence, 30000ms, 0ms}));
  const httplib::Result res = call("GET", "/api/nodes/2/sdo/0x1000/0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 504);
  EXPECT_EQ(Json::parse(res->body),
            (Json{{"error",
                   "node 2: read 0x1000:00: RES_TIMEOUT: the command could not be sent, "
                   "or no answer came within the budget"}}));
  // The link is shut down at the end only once the module answers again.
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  // The limit of 45 s leaves a margin over the 30 s of the fault, so the loop normally ends
  // because the module answers again. The check after it fails if time ran out instead.
  while (module.fault_active() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(module.fault_active());
}

// The steps build on each other. The node must be operational, because a CANopen node exchanges no
// PDOs in the pre-operational state; the PDO must be set up for forwarding; and then the SYNC
// makes the node send it. 389 is 0x185, that is 0x180 + 5, the first transmit PDO of node 5.
TEST_F(WebApiTest, SyncGoesOnAndOffAndForwardedPdosReachTheStream) {
  expect_row({"POST",
              "/api/nodes/5/nmt",
              R"({"command":"start"})",
              200,
              {{"node", 5}, {"command", "start"}, {"state", "operational"}}});
  expect_row({"POST",
              "/api/nodes/5/pdo",
              R"({"cob_id":389,"direction":"transmit"})",
              200,
              {{"node", 5}, {"cob_id", 389}, {"direction", "transmit"}}});
  // The stream must show three things before it is closed: a PDO event, that PDO's COB-ID with its
  // data, and the event that the SYNC setting has changed.
  const std::string text =
      stream_until({"event: pdo\n", R"("cob_id":389,"data":[)", "event: sync\n"}, 5s, [&] {
        expect_row({"POST",
                    "/api/sync",
                    R"({"cob_id":128,"period_ms":100})",
                    200,
                    {{"cob_id", 128}, {"period_ms", 100}}});
      });
  EXPECT_NE(text.find(R"(data: {"cob_id":128,"period_ms":100})"), std::string::npos) << text;
  // The setting is kept by the server, so a page opened later learns it from the status and does
  // not depend on having seen the event.
  EXPECT_EQ(get_json("/api/status")["sync"], (Json{{"cob_id", 128}, {"period_ms", 100}}));
  // A period of 0 switches SYNC off and "once" sends a single one; both fall back to COB-ID 128
  // when none is given. 2048 is refused because an 11-bit identifier ends at 2047.
  for (const ApiRow &row : {
           ApiRow{
               "POST", "/api/sync", R"({"period_ms":0})", 200, {{"cob_id", 128}, {"period_ms", 0}}},
           ApiRow{"POST", "/api/sync", R"({"once":true})", 200, {{"cob_id", 128}, {"once", true}}},
           ApiRow{"POST",
                  "/api/sync",
                  R"({"cob_id":2048,"period_ms":100})",
                  400,
                  {{"error", "body: \"cob_id\" is outside 1 to 2047"}}},
           ApiRow{"POST", "/api/sync", R"({})", 400, {{"error", "body: \"period_ms\" is missing"}}},
           ApiRow{"POST",
                  "/api/nodes/5/pdo",
                  R"({"cob_id":389,"direction":"up"})",
                  400,
                  {{"error", "body: \"direction\" is transmit (the node sends it) or receive"}}},
           // Members of another JSON kind, said in the server's words.
           ApiRow{"POST",
                  "/api/nodes/5/pdo",
                  R"({"cob_id":389,"direction":5})",
                  400,
                  {{"error", "body: \"direction\" is transmit (the node sends it) or receive"}}},
           ApiRow{"POST",
                  "/api/sync",
                  R"({"once":"yes"})",
                  400,
                  {{"error", "body: \"once\" is true or false"}}},
       })
    expect_row(row);
}

// A scan answers with the full descriptions, in the same form as the node list, so the same helper
// gives the expected text. It is a POST and needs the token.
TEST_F(WebApiTest, ScanFindsTheNodesAgainAndTheDictionaryListsTheFile) {
  const Json scanned = Json::parse(call("POST", "/api/scan", "{}", authorized())->body);
  EXPECT_EQ(scanned, (Json{{"nodes",
                            {node_json(2, "pre-operational", 0x1002, false),
                             node_json(5, "pre-operational", 0x1005, true)}}}));
  const Json dictionary = get_json("/api/nodes/5/dictionary");
  // Only the file's name is given, not the path it was loaded from.
  EXPECT_EQ(dictionary["eds"], "io_device.eds");
  // Looks for one complete entry. The comparison takes in the order of the members too, so they
  // are written here as the server sends them.
  EXPECT_NE(std::ranges::find(dictionary["entries"], Json{{"index", 0x1017},
                                                          {"subindex", 0},
                                                          {"name", "Producer heartbeat time"},
                                                          {"type", "u16"},
                                                          {"access", "rw"}}),
            dictionary["entries"].end());
  expect_row(
      {"GET", "/api/nodes/2/dictionary", "", 404, {{"error", "node 2 has no EDS or DCF (--eds)"}}});
}

/// Node 5 named by a file whose objects are named with a number first (the simulated node keeps
/// its own dictionary, which has these entries too).
class WebDigitNamesTest : public WebApiTest {
 protected:
  // Replaces the base's SetUp and does not call it, since only one server is wanted. The other
  // file lies in the same directory as the usual one, and only its name is exchanged.
  void SetUp() override {
    start_server(
        {}, (std::filesystem::path(TARNIX_TEST_EDS).parent_path() / "digit_names.eds").string());
  }
};

// A name such as "3 second timer" starts like an index, and must still be looked up as a name.
// Case and spaces around the dot do not matter, as the third row shows. The bytes 05 02 00 00 are
// 0x205, that is 0x200 + 5. A part that fits three entries is not resolved to the first one: the
// answer is a 404 that lists all three with their indexes.
TEST_F(WebDigitNamesTest, ANameThatBeginsWithADigitIsAName) {
  for (const ApiRow &row : {
           ApiRow{"GET",
                  "/api/nodes/5/sdo?name=1.%20Receive%20PDO%20parameter.COB-ID%20used%20by%20PDO",
                  "",
                  200,
                  {{"node", 5},
                   {"index", 0x1400},
                   {"subindex", 1},
                   {"name", "1. Receive PDO parameter.COB-ID used by PDO"},
                   {"bytes", "05020000"},
                   {"type", "u32"},
                   {"value", 0x205},
                   {"text", "0x00000205"}}},
           ApiRow{"PUT",
                  "/api/nodes/5/sdo?name=3%20second%20timer",
                  R"({"value":100})",
                  200,
                  {{"node", 5},
                   {"index", 0x2000},
                   {"subindex", 0},
                   {"name", "3 second timer"},
                   {"written", "6400"},
                   {"type", "u16"},
                   {"value", 100},
                   {"text", "0x0064"}}},
           ApiRow{"GET",
                  "/api/nodes/5/"
                  "sdo?name=1.%20transmit%20pdo%20parameter%20.%20cob-id%20used%20by%20pdo",
                  "",
                  200,
                  {{"node", 5},
                   {"index", 0x1800},
                   {"subindex", 1},
                   {"name", "1. Transmit PDO Parameter.COB-ID used by PDO"},
                   {"bytes", "85010000"},
                   {"type", "u32"},
                   {"value", 0x185},
                   {"text", "0x00000185"}}},
           ApiRow{"GET",
                  "/api/nodes/5/sdo?name=COB-ID%20used%20by%20PDO",
                  "",
                  404,
                  {{"error",
                    "'COB-ID used by PDO' names 3 entries: 1. Receive PDO parameter.COB-ID used "
                    "by PDO (0x1400:01) 2. Receive PDO parameter.COB-ID used by PDO (0x1401:01) "
                    "1. Transmit PDO Parameter.COB-ID used by PDO (0x1800:01); name one as "
                    "Object.Entry or by index"}}},
       }) {
    expect_row(row);
  }
}

// Each refusal has to come before anything goes out on the bus, so the test looks at the answer
// first and at the node afterwards.
TEST_F(WebApiTest, ChangesNeedTheTokenAndNothingIsSentWithout) {
  const std::string missing =
      "this request changes something: send Authorization: Bearer <token>, the token printed at "
      "start";
  const std::string wrong =
      "this request changes something and its token is not this server's: send Authorization: "
      "Bearer <token>, the token printed at start";
  struct Row {
    httplib::Headers headers;
    std::string error;
  };
  // No header, a wrong token, and the right token without the word Bearer. The last counts as a
  // wrong token, not a missing one.
  for (const Row &row : {
           Row{{}, missing},
           Row{{{"Authorization", "Bearer wrong-token"}}, wrong},
           Row{{{"Authorization", kToken}}, wrong},
       }) {
    // The headers are passed as they are, without authorized(), which would add the valid token.
    const httplib::Result res =
        call("PUT", "/api/nodes/2/sdo/0x1017/0", R"({"type":"u16","value":1000})", row.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(Json::parse(res->body), (Json{{"error", row.error}}));
  }
  // One path for each kind of change. The body is an empty object, yet the answer is 401 and not
  // 400, so the token is checked before the body is.
  for (const char *path : {"/api/nodes/2/nmt", "/api/sync", "/api/scan", "/api/sim/nodes/2/plug"})
    EXPECT_EQ(call("POST", path, "{}")->status, 401) << path;
  // Still the value from the start: none of the 1000s above was written. The state in the next
  // check shows the same for the NMT request.
  EXPECT_EQ(get_json("/api/nodes/2/sdo/0x1017/0?type=u16")["value"], 0);
  EXPECT_EQ(get_json("/api/nodes/2")["state"], "pre-operational");
}

// Each request in the table carries the valid token, so a 403 can only come from the other
// headers. A foreign Host is refused even for the page itself, and a foreign Origin even for
// reading.
TEST_F(WebApiTest, HostAndOriginMustBeThePagesOwn) {
  const std::string own = "127.0.0.1:" + std::to_string(server_->port());
  const std::string port = std::to_string(server_->port());
  struct Row {
    const char *method;
    const char *path;
    httplib::Headers headers;
    int status;
  };
  // The last two kinds of row differ by path: a request marked cross-site is refused by the API
  // but answered for "/", so a link on another site can still open the page. "same-site" is not
  // enough for the API, since another port of the same host counts as that too.
  for (const Row &row : {
           Row{"GET", "/api/nodes", {{"Host", "attacker.example:" + port}}, 403},
           Row{"GET", "/", {{"Host", "attacker.example:" + port}}, 403},
           Row{"GET", "/api/nodes", {{"Host", "localhost:" + port}}, 200},
           Row{"GET", "/api/nodes", {{"Origin", "http://attacker.example"}}, 403},
           Row{"GET", "/api/nodes", {{"Origin", "http://" + own}}, 200},
           Row{"PUT", "/api/nodes/2/sdo/0x1017/0", {{"Origin", "http://attacker.example"}}, 403},
           Row{"PUT", "/api/nodes/2/sdo/0x1017/0", {{"Origin", "null"}}, 403},
           Row{"PUT", "/api/nodes/2/sdo/0x1017/0", {{"Origin", "http://" + own}}, 200},
           Row{"GET", "/api/nodes", {{"Sec-Fetch-Site", "cross-site"}}, 403},
           Row{"GET", "/api/nodes", {{"Sec-Fetch-Site", "same-site"}}, 403},
           Row{"GET", "/api/nodes", {{"Sec-Fetch-Site", "same-origin"}}, 200},
           Row{"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 200},
       }) {
    // Each row has exactly one header, so the first is the one under test. The token is added only
    // to the copy that is sent.
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.headers.begin()->first +
                 ": " + row.headers.begin()->second);
    // The body matters to the PUT rows only; call() leaves it out for GET.
    const httplib::Result res =
        call(row.method, row.path, R"({"type":"u16","value":7})", authorized(row.headers));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status) << res->body;
  }
  EXPECT_EQ(get_json("/api/nodes/2/sdo/0x1017/0?type=u16")["value"], 7);
  // Sent without a token: the check of the Host applies to reading as well, and its message names
  // the address to use.
  const httplib::Result refused =
      call("GET", "/api/nodes", "", {{"Host", "attacker.example:" + port}});
  EXPECT_EQ(Json::parse(refused->body),
            (Json{{"error", "Host 'attacker.example:" + port +
                                "' is not this server's address: open it by address (" + own +
                                ") or as localhost"}}));
}

// The paths served form a fixed list, each with its own content type. They are not paths in a
// directory, so a file that exists beside the page is still unknown to the server.
TEST_F(WebApiTest, OnlyThePagesFilesAreServed) {
  const httplib::Result page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Compared in full, because a single source added to the policy would loosen what the page may
  // load.
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_NE(page->body.find("<title>tarnix web</title>"), std::string::npos);
  for (const char *path : {"/main.js", "/api.js", "/views.js", "/charts.js", "/lib/uPlot.esm.js"}) {
    const httplib::Result res = client_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8") << path;
  }
  EXPECT_EQ(client_->Get("/lib/uPlot.min.css")->get_header_value("Content-Type"),
            "text/css; charset=utf-8");
  // Other spellings of served files, steps out of the directory both plain and percent-encoded,
  // and files that lie near the served ones. Each must look the same from outside: a 404 whose
  // body holds nothing of a file.
  for (const char *path :
       {"/index.html", "/page/main.js", "/../CMakeLists.txt", "/%2e%2e/server.cpp",
        "/lib/package.json", "/node_modules/uplot/package.json", "/api/"}) {
    const httplib::Result res = client_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find("uPlot"), std::string::npos) << path;
  }
}

/// A connection of its own to the server, written and read raw.
class RawConnection {
 public:
  /// `receive_buffer`: the socket's receive buffer, when not the system's.
  explicit RawConnection(uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Has to happen before connect, since the receive window is settled when the connection is
    // made. A small buffer makes the server's data pile up on its own side soon, which the tests
    // of slow streams need.
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure is only remembered here, because a constructor cannot use GoogleTest's fatal
    // asserts; tests ask connected() where it matters.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  // The object owns its descriptor and closes it at the end. A copy would close the same number a
  // second time, when it may already belong to another connection.
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // True only when the whole text was taken. MSG_NOSIGNAL turns a write to a closed connection
  // into an error; without it the SIGPIPE would end the test program.
  bool send(const std::string &text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  /// What came until the server closed, `needle` came, or `limit` passed.
  std::string read_until_closed(std::chrono::milliseconds limit,
                                const std::string &needle = "") const {
    // The caller gets what has come so far in each of the three cases and cannot tell from the
    // text alone which of them ended the reading.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Worked out anew each time round, so that many small pieces together cannot last longer
      // than the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd one{fd_, POLLIN, 0};
      // The test for time left comes first because poll takes a negative timeout as an endless
      // wait.
      if (left.count() <= 0 || ::poll(&one, 1, static_cast<int>(left.count())) <= 0) return text;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
      // Searches the whole text and not just the new piece, so a needle that arrives in two parts
      // is found.
      if (!needle.empty() && text.find(needle) != std::string::npos) return text;
    }
  }
  /// At most `most` bytes of what has come, without waiting; empty when nothing waits.
  std::string read_some(std::size_t most) const {
    // An empty result can mean that nothing waits or that the server has closed. A caller who has
    // to know asks closed_within(0ms) afterwards.
    std::string text(most, '\0');
    const ssize_t n = ::recv(fd_, text.data(), most, MSG_DONTWAIT);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }
  /// True when the server has closed the connection within `limit` (what it sent is dropped).
  bool closed_within(std::chrono::milliseconds limit) const {
    // Data that is still waiting has to be read away first, because the end of the connection only
    // shows after it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd one{fd_, POLLIN, 0};
      // The comparison is "less than 0" so that a limit of 0 ms still polls once, without waiting.
      // When poll finds nothing, the connection is quiet but open, and the answer is false.
      if (left.count() < 0 || ::poll(&one, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      // 0 is an orderly close and a negative result an error such as a reset; both count as
      // closed.
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Neither request can be handled as HTTP should be, and each still gets a proper status line.
// Reading stops at the first line end, because only that line is checked. The ordinary request at
// the end shows that the server survived both.
TEST_F(WebApiTest, ABadRequestIsAnsweredAndTheServerKeepsServing) {
  const RawConnection garbage(server_->port());
  ASSERT_TRUE(garbage.connected());
  ASSERT_TRUE(garbage.send("HELLO THERE\r\n\r\n"));
  EXPECT_TRUE(garbage.read_until_closed(5s, "\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  const RawConnection long_line(server_->port());
  ASSERT_TRUE(long_line.send("GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(long_line.read_until_closed(5s, "\r\n").starts_with("HTTP/1.1 414 URI Too Long\r\n"));
  EXPECT_EQ(get_json("/api/nodes")["nodes"].size(), 2u);
}

// 1 << 20 is 1048576 characters, far beyond the 64 KiB allowed for a request. The 413 shows that
// the size is judged before the value, which would be too long for an SDO write in any case.
TEST_F(WebApiTest, AOneMegabyteRequestIsRefusedAndTheServerKeepsServing) {
  const std::string megabyte = R"({"type":"vs","value":")" + std::string(1 << 20, 'x') + R"("})";
  const httplib::Result res = call("PUT", "/api/nodes/2/sdo/0x1008/0", megabyte, authorized());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(Json::parse(res->body), (Json{{"error", "the request is larger than 64 KiB"}}));
  EXPECT_EQ(get_json("/api/nodes")["nodes"].size(), 2u);
}

// All the connections are opened and have sent their request before the first answer is read, so
// they are open side by side.
TEST_F(WebApiTest, TwoHundredConnectionsAreEachAnsweredAndTheServerKeepsServing) {
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<RawConnection>> connections;
  // "Connection: close" makes the server end each connection after its answer, which lets
  // read_until_closed return at once instead of waiting 10 s.
  const std::string request =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
      "\r\nConnection: close\r\n\r\n";
  for (int k = 0; k < kConnections; ++k) {
    connections.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(connections.back()->connected()) << k;
    ASSERT_TRUE(connections.back()->send(request)) << k;
  }
  int served = 0;
  for (const auto &connection : connections)
    if (connection->read_until_closed(10s).starts_with("HTTP/1.1 200 OK\r\n")) ++served;
  EXPECT_EQ(served, kConnections);
  // Closes all 200 sockets, so that the last check runs against a server that has room again.
  connections.clear();
  EXPECT_EQ(get_json("/api/nodes")["nodes"].size(), 2u);
}

// The streams stay open in the vector while one more is asked for; if they were closed, their
// places would be free again.
TEST_F(WebApiTest, LiveStreamsAreLimited) {
  std::vector<std::unique_ptr<RawConnection>> streams;
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n\r\n";
  for (std::size_t k = 0; k < kMaxStreams; ++k) {
    streams.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(streams.back()->send(request));
    pollfd one{streams.back()->fd(), POLLIN, 0};
    // Waits until the stream has sent something. Only then has the server surely taken it, so that
    // all the places are filled when the extra one comes.
    ASSERT_EQ(::poll(&one, 1, 5000), 1) << "stream " << k << " did not open";
  }
  const httplib::Result extra = client_->Get("/api/events");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 503);
  EXPECT_EQ(Json::parse(extra->body), (Json{{"error", "too many live streams: at most 16"}}));
}

/// A raw answer taken apart: its status, its head's lines and its body.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
  // Copes with an answer that was cut off or never came: without a status line the status stays 0,
  // and without the blank line the whole text is taken as the head and the body stays empty.
  explicit RawAnswer(const std::string &text) {
    // "HTTP/1.1 " has nine characters, so the number starts at offset 9, and atoi stops at the
    // space after it.
    if (text.starts_with("HTTP/1.1 ")) status = std::atoi(text.c_str() + 9);
    const std::size_t end = text.find("\r\n\r\n");
    head = text.substr(0, end);
    if (end != std::string::npos) body = text.substr(end + 4);
  }
  std::string header(const std::string &name) const {
    // The line break in front makes sure that a whole header name is matched, not the end of a
    // longer one. The spelling must match exactly, including upper and lower case.
    const std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // 4 is the line break before the name and the colon and space after it. The last header has no
    // line break behind it, and then the rest of the head is taken.
    const std::size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// The limit is on the head as a whole. Each of the 200 filler lines is short, about 115 bytes, but
// together they make some 23000 bytes, more than the 16384 allowed.
TEST_F(WebApiTest, ARequestHeadPast16KiBIsRefusedHoweverItsLinesAreCut) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  std::string lines;
  for (int k = 0; k < 200; ++k)
    lines += "X-Filler-" + std::to_string(k) + ": " + std::string(100, 'y') + "\r\n";
  const RawConnection many(server_->port());
  ASSERT_TRUE(many.send("GET /api/status HTTP/1.1\r\n" + host + lines + "\r\n"));
  EXPECT_EQ(RawAnswer(many.read_until_closed(5s)).status, 431);
  // Header lines without end: the server stops taking them long before 8 MiB.
  const RawConnection endless(server_->port());
  ASSERT_TRUE(endless.send("GET /api/status HTTP/1.1\r\n" + host));
  const std::string line = "X-More: " + std::string(1000, 'z') + "\r\n";
  int sent = 0;
  // Each line is 1010 bytes, so 8192 of them would be about 8 MiB. send() fails once the server
  // has closed the connection, and the count then shows how much it let in, including what the
  // system's buffers held.
  while (sent < 8192 && endless.send(line))
    ++sent;
  EXPECT_LT(sent, 8192);
  EXPECT_EQ(get_json("/api/nodes")["nodes"].size(), 2u);
}

// A chunked request does not announce its size, so the server can only count while the body comes
// in, and no Content-Length can warn it beforehand.
TEST_F(WebApiTest, AChunkedBodyPast64KiBEndsTheConnectionAndOneWithinIsTaken) {
  const std::string head = "PUT /api/nodes/2/sdo/0x1017/0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->port()) + "\r\nAuthorization: Bearer " + kToken +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One chunk as HTTP/1.1 writes it: the length in hex, a line break, the data and another line
  // break. 4096 characters are preceded by 1000.
  const auto chunk = [](const std::string &text) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return size + text + "\r\n";
  };
  const RawConnection large(server_->port());
  ASSERT_TRUE(large.send(head));
  // 40 chunks of 4096 are 163840 bytes, well past 65536. The loop stops early when the server has
  // closed the connection, and the closing chunk after it may find nobody either, so its result is
  // not looked at.
  for (int k = 0; k < 40 && large.send(chunk(std::string(4096, 'x'))); ++k) {
  }
  large.send("0\r\n\r\n");
  // The connection is ended without any answer, so nothing at all may have come.
  EXPECT_EQ(large.read_until_closed(5s), "");
  const RawConnection small(server_->port());
  // The JSON text is cut between two members, so it is only valid if the server joins the chunks
  // before it parses.
  ASSERT_TRUE(
      small.send(head + chunk(R"({"type":"u16",)") + chunk(R"("value":77})") + "0\r\n\r\n"));
  // Stops at the closing brace of the answer, because this connection may stay open and would
  // otherwise use up the whole 5 s.
  const RawAnswer answer(small.read_until_closed(5s, "}"));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(get_json("/api/nodes/2/sdo/0x1017/0?type=u16")["value"], 77);
}

// The time runs for the request as a whole. If it began anew with each line, a client could hold
// its connection for as long as it liked by sending a little now and then.
TEST_F(WebApiTest, ARequestThatIsNotWholeWithinThreeSecondsIsClosed) {
  const RawConnection slow(server_->port());
  ASSERT_TRUE(slow.send("GET /api/status HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // A header line every half second: each comes in time, the whole head does not.
  while (!closed && std::chrono::steady_clock::now() - start < 6s)
    closed = !slow.send("X-Slow: 1\r\n") || slow.closed_within(500ms);
  // The bounds lie around 3 s with room on both sides: closing much earlier would hit honest
  // clients, and closing later means that the time was extended by the lines.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 4500ms);
}

// When many connections have begun a request without finishing it, the server makes room by
// closing those that have waited longest, so a new client is still served.
TEST_F(WebApiTest, SlowConnectionsLeaveRoomTheOldestClosedFirst) {
  const std::string begun = "GET /api/status HTTP/1.1\r\n";
  std::vector<std::unique_ptr<RawConnection>> older;
  std::vector<std::unique_ptr<RawConnection>> newer;
  for (int k = 0; k < 150; ++k) {
    older.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(older.back()->send(begun)) << k;
  }
  // Puts a clear gap in age between the two groups. It is well below the 3 s after which an
  // unfinished request is closed anyway, so that the newer group is not caught by that rule.
  std::this_thread::sleep_for(700ms);
  for (int k = 0; k < 100; ++k) {
    newer.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(newer.back()->send(begun)) << k;
  }
  // A client that comes now, with 250 connections begun and none of them whole, is answered.
  httplib::Client fresh("127.0.0.1", server_->port());
  const httplib::Result res = fresh.Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Counts without waiting, because the limit is 0 ms: a connection counts only if its end has
  // already arrived.
  const auto closed = [](const auto &connections) {
    return std::ranges::count_if(connections, [](const auto &c) { return c->closed_within(0ms); });
  };
  // At least 50 of the older connections had to go, and none of the newer ones may be among those
  // closed.
  EXPECT_GE(closed(older), 50);
  EXPECT_EQ(closed(newer), 0);
}

// The body of the refused request is itself a complete and valid request with the right token. If
// the server answered the refusal without reading the body and kept the connection, it would take
// these bytes for the next request and run the scan.
TEST_F(WebApiTest, ARefusedRequestsBodyIsNotTakenAsTheNextRequest) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string inner = "POST /api/scan HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                            kToken + "\r\nContent-Length: 2\r\n\r\n{}";
  struct Row {
    std::string headers;
    int status;
  };
  // The last row has a foreign Origin and no token, and gets 403 and not 401: the Origin is
  // checked before the token.
  for (const Row &row : {
           Row{"", 401},
           Row{"Authorization: Bearer wrong\r\n", 401},
           Row{"Origin: http://attacker.example\r\n", 403},
       }) {
    SCOPED_TRACE(row.headers);
    const RawConnection connection(server_->port());
    // The body comes a moment after the head, as a client's second write does.
    ASSERT_TRUE(connection.send("PUT /api/nodes/2/sdo/0x1017/0 HTTP/1.1\r\n" + host + row.headers +
                                "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(connection.send(inner));
    // Waits for the end of the connection and not just for the first answer, so that a second one
    // would be seen too.
    const std::string text = connection.read_until_closed(3s);
    EXPECT_EQ(RawAnswer(text).status, row.status);
    // The search begins at position 1 to pass over the status line at the very start. Another
    // "HTTP/1.1" after it would be the answer to the inner request.
    EXPECT_EQ(text.find("HTTP/1.1", 1), std::string::npos) << text;
    EXPECT_TRUE(connection.closed_within(0ms)) << "the connection is kept after the refusal";
  }
}

// Known paths answer 405 and list what they take, with HEAD wherever there is GET. An unknown path
// stays a 404 whatever the method is. No row sends a token, so a wrong method is reported without
// asking for one.
TEST_F(WebApiTest, AMethodAPathDoesNotTakeIs405WithAllow) {
  struct Row {
    const char *method;
    const char *path;
    int status;
    std::string allow;
  };
  for (const Row &row : {
           Row{"OPTIONS", "/api/nodes", 405, "GET, HEAD"},
           Row{"TRACE", "/", 405, "GET, HEAD"},
           Row{"DELETE", "/api/nodes/2/sdo/0x1017/0", 405, "GET, HEAD, PUT"},
           Row{"PATCH", "/api/sync", 405, "POST"},
           Row{"GET", "/api/scan", 405, "POST"},
           Row{"DELETE", "/api/nothing", 404, ""},
       }) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const RawConnection connection(server_->port());
    ASSERT_TRUE(connection.send(std::string(row.method) + " " + row.path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                                "\r\nConnection: close\r\n\r\n"));
    const RawAnswer answer(connection.read_until_closed(5s));
    EXPECT_EQ(answer.status, row.status);
    // header() gives an empty string for a missing header, which is what the 404 row expects.
    EXPECT_EQ(answer.header("Allow"), row.allow);
    const std::string error =
        row.allow.empty()
            ? "no such page or endpoint"
            : std::string(row.method) + " is not served here; " + row.path + " takes " + row.allow;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", error}})) << answer.body;
  }
}

// Fills all the places with clients that never read. The server cannot see at once that they are
// stuck: it notices when what it sends them is no longer taken, and only then can a new stream
// have a place.
TEST_F(WebApiTest, StreamsThatDoNotReadAreDroppedAndMakeRoom) {
  const std::string request =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> stuck;
  for (std::size_t k = 0; k < kMaxStreams; ++k) {
    // The receive buffer is kept small, so fewer events are needed before the server's data backs
    // up.
    stuck.push_back(std::make_unique<RawConnection>(server_->port(), 1024));
    ASSERT_TRUE(stuck.back()->send(request));
  }
  // Events pile up in the stuck streams while outputs are written, until a stream is taken.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (int k = 0;
       !answer.starts_with("HTTP/1.1 200 OK\r\n") && std::chrono::steady_clock::now() < deadline;
       ++k) {
    // Each write changes the output and so gives the streams something to send. The value moves on
    // by one each time, so that it differs from the one before.
    for (int write = 0; write < 20; ++write)
      call("PUT", "/api/nodes/2/do/0", "{\"value\":" + std::to_string((k + write) % 256) + "}",
           authorized());
    // A new connection in each round: while the places are taken the request is refused, and the
    // test tries again after more events have piled up.
    const RawConnection reader(server_->port());
    ASSERT_TRUE(reader.send(request));
    answer = reader.read_until_closed(1s, "\r\n");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// A stream that asks for every kept event gets them all from a client that reads slowly but
// steadily: while the replay is under way much of it waits unread, but the client takes some
// between any two looks, so it is not taken for one that has stopped reading.
TEST_F(WebApiTest, AStreamThatReadsSlowlyIsNotDroppedDuringALongReplay) {
  // Fills the server's history before the stream is opened. Neighbouring writes have different
  // values, so each of the 300 is a change.
  for (int write = 0; write < 300; ++write)
    call("PUT", "/api/nodes/2/do/0", "{\"value\":" + std::to_string(write % 256) + "}",
         authorized());
  const RawConnection reader(server_->port(), 2048);
  // since=0 asks for all the events that are kept, so the server has a long text to send at once
  // to a client with a small buffer.
  ASSERT_TRUE(reader.send("GET /api/events?since=0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(server_->port()) + "\r\n\r\n"));
  // 1 KiB every 5 ms: about 200 KiB a second.
  std::string text;
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    const std::string piece = reader.read_some(1024);
    // An empty piece alone only means that nothing has arrived in the last few milliseconds; the
    // stream counts as dropped only when the connection has really ended.
    closed = piece.empty() && reader.closed_within(0ms);
    text += piece;
  }
  std::size_t events = 0;
  // Each event has a line with its id, so counting these lines counts the events. The line break
  // in front keeps an "id: " inside the data from being counted.
  for (std::size_t at = text.find("\nid: "); at != std::string::npos;
       at = text.find("\nid: ", at + 1))
    ++events;
  EXPECT_FALSE(closed) << "the stream was dropped after " << events << " events";
  EXPECT_GE(events, 300u);
}

// Runs the server with the gateway switched on, on a Unix socket of its own.
class WebGatewayTest : public WebApiTest {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test programs that run at the same time from using the same
    // socket.
    path_ = std::filesystem::temp_directory_path() /
            ("tarnix-web-gateway-" + std::to_string(::getpid()) + ".sock");
    start_server(path_.string());
  }
  void TearDown() override {
    // The server is destroyed first, because removing the socket file is part of its shutdown, and
    // the check after it is about just that.
    server_.reset();
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
  std::filesystem::path path_;
};

TEST_F(WebGatewayTest, TheGatewayAnswersOnItsSocketBesideThePage) {
  EXPECT_EQ(get_json("/api/status")["gateway_socket"], path_.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  // Five requests in a single write, so the gateway has to split them at the line ends. The number
  // in brackets comes back with each answer and ties the two together. "start" stands before
  // "state" because the third answer depends on the second request.
  const std::string requests =
      "[1] 5 r 0x1018 1 u32\n[2] 5 start\n[3] 5 state\n[4] set events on\n[5] set events off\n";
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  std::string answers;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Five line ends mean five answers. They may come in one piece or in several, so the count is
  // taken over everything received.
  while (std::ranges::count(answers, '\n') < 5 && std::chrono::steady_clock::now() < deadline) {
    pollfd one{fd, POLLIN, 0};
    // A second without data is not yet a failure; the loop goes round and the deadline decides.
    if (::poll(&one, 1, 1000) != 1) continue;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    answers.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The page's stream takes the forwarded messages: a client here may not take them away.
  EXPECT_EQ(answers,
            "[1] 5526094\r\n[2] OK\r\n[3] operational\r\n"
            "[4] ERROR:100 #request not supported: forwarded messages go to tarnix web's live "
            "stream here: read them from /api/events\r\n[5] OK\r\n");
  // After the gateway client has gone, the web API still reaches the same node and reads the same
  // value as the first gateway request did.
  EXPECT_EQ(get_json("/api/nodes/5/sdo/0x1018/1?type=u32")["value"], 5526094);
}

}  // namespace
}  // namespace tarnix::tool::web
