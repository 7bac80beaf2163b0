#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "connections.h"
#include "gateway_server.h"
#include "hub.h"
#include "monitor.h"
#include "numbers.h"
#include "sdo_json.h"
#include "session.h"
#include "tarnix.hpp"
#include "tarnix_od.hpp"

namespace tarnix::tool::web {
namespace {

using Json = nlohmann::ordered_json;

/// Connections the system holds for the server before it takes them.
constexpr int kBacklog = 256;
/// The most of a refused request's body read and set aside before the connection is closed.
constexpr uint64_t kMaxDiscarded = 4 * 1024 * 1024;
/// When this many connections are open, those waiting for a request head make room.
constexpr std::size_t kRoomAt = kMaxConnections * 3 / 4;
/// Events kept for streams that connect late or reconnect.
constexpr std::size_t kKeptEvents = 4096;
/// A stream with nothing to say sends a comment this often, so that a client that left is
/// noticed.
constexpr std::chrono::milliseconds kStreamQuiet{5000};
/// The time a request head has to come whole, from the connection's opening or its previous
/// answer; so also the time an idle keep-alive connection is kept.
constexpr std::chrono::milliseconds kHeadTime{3000};
/// A connection whose answer makes no progress this long is closed; a live stream, which says
/// something every kStreamQuiet, is given longer.
constexpr unsigned kTimeoutSeconds = 5;
constexpr unsigned kStreamTimeoutSeconds = 15;
/// A live stream's socket holds this much for a client (the system doubles it); a stream whose
/// client leaves more than kStreamBacklog unread, and takes none of it over kStreamLookSpan, is
/// dropped.
constexpr int kStreamSendBuffer = 32 * 1024;
constexpr int kStreamBacklog = 16 * 1024;
constexpr std::chrono::milliseconds kStreamLookSpan{20};
/// The largest piece of the stream written at once.
constexpr std::size_t kStreamBlock = 4096;
constexpr uint16_t kDefaultSyncCobId = 0x80;
constexpr uint16_t kMaxCobId = 0x7FF;

/// Abort codes that say the entry is not there: answered with 404, the others with 502.
constexpr auto kMissingEntryAborts = std::to_array<uint32_t>({0x06020000, 0x06090011});

constexpr const char *kPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/// A request for something that is not there: answered with 404 and the message.
class NotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A request as the handlers see it: read from the HTTP library's connection.
struct Request {
  MHD_Connection *connection = nullptr;
  std::string method;
  std::string path;
  std::string body;
  /// The groups of the route's pattern, [0] the whole path.
  std::vector<std::string> matches;

  std::string value(MHD_ValueKind kind, const char *name) const {
    const char *text = MHD_lookup_connection_value(connection, kind, name);
    return text != nullptr ? text : "";
  }
  bool has(MHD_ValueKind kind, const char *name) const {
    return MHD_lookup_connection_value(connection, kind, name) != nullptr;
  }
  std::string header(const char *name) const { return value(MHD_HEADER_KIND, name); }
  bool has_header(const char *name) const { return has(MHD_HEADER_KIND, name); }
  std::string param(const char *name) const { return value(MHD_GET_ARGUMENT_KIND, name); }
  bool has_param(const char *name) const { return has(MHD_GET_ARGUMENT_KIND, name); }
};

/// A live stream: where it stands in the hub's events and what it has yet to write.
struct Stream {
  Stream(EventHub &events, uint64_t after, int socket) : hub(events), cursor(after), fd(socket) {}
  ~Stream() { hub.close_stream(); }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  EventHub &hub;
  uint64_t cursor;
  int fd;
  bool first = true;
  std::string pending;
  /// Bytes handed to the socket, and at the last look: when, what was handed and what unread.
  uint64_t written = 0;
  std::optional<std::chrono::steady_clock::time_point> looked_at;
  uint64_t looked_written = 0;
  int looked_unread = 0;
};

/// An answer: a status, a body of a type and headers, or the live stream.
struct Response {
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Close the connection after it: what is left of the request is not read.
  bool close = false;
  std::unique_ptr<Stream> stream;

  void set_header(const std::string &name, const std::string &value) {
    headers.emplace_back(name, value);
  }
  void set_content(std::string text, std::string type) {
    body = std::move(text);
    content_type = std::move(type);
  }
};

/// The JSON text of a body; text that is not UTF-8 is replaced, never thrown.
std::string json_text(const Json &body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void reply(Response &res, int status, const Json &body) {
  res.status = status;
  res.set_content(json_text(body), "application/json");
}

void reply_error(Response &res, int status, const std::string &message) {
  reply(res, status, {{"error", message}});
}

/// The C++ interface's errors as HTTP: bad input 400, an unknown node or entry 404, a time-out
/// 504, an abort and any other failure of the module or node 502.
void reply_library_error(Response &res, const Error &error) {
  const std::error_code code = error.code();
  int status = 502;
  if (code == errc::timeout)
    status = 504;
  else if (code == errc::module_node_not_in_list)
    status = 404;
  else if (code == errc::parameter || code == errc::node_id)
    status = 400;
  reply_error(res, status, error.what());
}

void reply_abort(Response &res, const SdoAbort &abort) {
  const uint32_t code = abort.abort_code();
  const bool missing = std::ranges::find(kMissingEntryAborts, code) != kMissingEntryAborts.end();
  reply(res, missing ? 404 : 502,
        {{"error", abort.what()},
         {"abort_code", code},
         {"meaning", std::string(abort_code_meaning(code))}});
}

uint8_t node_id(const std::string &text, bool every_node_too) {
  const uint8_t id = static_cast<uint8_t>(parse_unsigned(text, kMaxNodeId, "node ID"));
  if (id == 0 && !every_node_too) throw BadInput("node ID: 0 addresses every node; name one");
  return id;
}

Json body_object(const Request &req) {
  const Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded())
    throw BadInput("body: not JSON text; send a JSON object, such as {\"value\": 1}");
  if (!body.is_object()) throw BadInput("body: a JSON object, such as {\"value\": 1}");
  return body;
}

/// A member that may be left out and is then `absent`; else a string.
std::string string_member(const Json &body, const char *name, const std::string &absent,
                          const std::string &what) {
  const auto it = body.find(name);
  if (it == body.end()) return absent;
  if (!it->is_string()) throw BadInput(std::string("body: \"") + name + "\" is " + what);
  return it->get<std::string>();
}

/// A member that may be left out (false) or is true or false.
bool bool_member(const Json &body, const char *name) {
  const auto it = body.find(name);
  if (it == body.end()) return false;
  if (!it->is_boolean()) throw BadInput(std::string("body: \"") + name + "\" is true or false");
  return it->get<bool>();
}

/// A member that must be there and be an integer in [min, max].
int64_t integer_member(const Json &body, const char *name, int64_t min, int64_t max) {
  const auto it = body.find(name);
  if (it == body.end()) throw BadInput(std::string("body: \"") + name + "\" is missing");
  if (!it->is_number_integer()) throw BadInput(std::string("body: \"") + name + "\" is no integer");
  const int64_t value =
      it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? INT64_MAX : it->get<int64_t>();
  if (value < min || value > max)
    throw BadInput(std::string("body: \"") + name + "\" is outside " + std::to_string(min) +
                   " to " + std::to_string(max));
  return value;
}

struct NmtName {
  std::string_view name;
  NmtCommand command;
};
constexpr auto kNmtNames = std::to_array<NmtName>({
    {"start", NmtCommand::start},
    {"stop", NmtCommand::stop},
    {"preop", NmtCommand::pre_operational},
    {"reset", NmtCommand::reset_node},
    {"reset_comm", NmtCommand::reset_communication},
});

NmtCommand nmt_command_named(const Json &body) {
  const auto it = body.find("command");
  if (it != body.end() && it->is_string())
    for (const NmtName &row : kNmtNames)
      if (row.name == it->get<std::string>()) return row.command;
  throw BadInput("body: \"command\" is one of start, stop, preop, reset, reset_comm");
}

/// An entry's name as its file gives it: "Identity object.Vendor-ID".
std::string entry_name(const od::Entry &entry) {
  const bool own = entry.object_type == od::ObjectType::var ||
                   entry.object_type == od::ObjectType::domain ||
                   entry.object_type == od::ObjectType::deftype;
  return own ? entry.name : entry.object_name + "." + entry.name;
}

/// The members that say which entry an answer is about.
Json entry_members(uint8_t node, uint16_t index, uint8_t subindex, const od::Entry *file_entry) {
  Json out{{"node", node}, {"index", index}, {"subindex", subindex}};
  if (file_entry != nullptr) out["name"] = entry_name(*file_entry);
  return out;
}

/// "1.01": the library's version as it names itself.
std::string version_text() {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(version()));
  return text;
}

/// True when the stream's client leaves more than kStreamBacklog unread and has taken none of
/// it over at least kStreamLookSpan. A client that reads at once may still leave much unread
/// of a large replay of kept events, but it takes some.
bool stream_stuck(Stream &stream) {
  int unread = 0;
  const bool over =
      stream.fd >= 0 && ::ioctl(stream.fd, SIOCOUTQ, &unread) == 0 && unread > kStreamBacklog;
  const auto now = std::chrono::steady_clock::now();
  const auto look = [&] {
    stream.looked_at = now;
    stream.looked_written = stream.written;
    stream.looked_unread = unread;
  };
  if (!over || !stream.looked_at) {
    look();
    return false;
  }
  if (now - *stream.looked_at < kStreamLookSpan) return false;
  // What the client took since the last look: what was handed to the socket, less what grew
  // unread.
  const auto taken = static_cast<int64_t>(stream.written - stream.looked_written) -
                     (static_cast<int64_t>(unread) - stream.looked_unread);
  look();
  return taken <= 0;
}

/// The stream's next piece, written when the socket takes it: the events after the cursor, or
/// a comment after kStreamQuiet without one. A client that leaves more than kStreamBacklog
/// unread is dropped; so are they all when the server stops.
ssize_t stream_read(void *cls, uint64_t, char *buffer, std::size_t max) {
  Stream &stream = *static_cast<Stream *>(cls);
  if (stream.pending.empty()) {
    if (stream_stuck(stream)) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (stream.first) stream.pending = "retry: 1000\n\n";  // a lost stream is reopened soon
    stream.first = false;
    for (const StreamEvent &event : stream.hub.wait_after(stream.cursor, kStreamQuiet)) {
      stream.pending += sse_text(event);
      stream.cursor = event.id;
    }
    if (stream.hub.closed()) return MHD_CONTENT_READER_END_OF_STREAM;
    if (stream.pending.empty()) stream.pending = ": quiet\n\n";
  }
  const std::size_t n = std::min(max, stream.pending.size());
  std::memcpy(buffer, stream.pending.data(), n);
  stream.pending.erase(0, n);
  stream.written += n;
  return static_cast<ssize_t>(n);
}

void stream_free(void *cls) {
  delete static_cast<Stream *>(cls);
}

/// Headers every answer carries.
constexpr std::array<std::pair<const char *, const char *>, 4> kDefaultHeaders{{
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cache-Control", "no-store"},
}};

/// Hands an answer to the HTTP library, which writes its head and body together.
MHD_Result queue(MHD_Connection *connection, Response &res) {
  MHD_Response *response = nullptr;
  if (res.stream) {
    Stream *stream = res.stream.release();
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &stream_read,
                                                 stream, &stream_free);
    if (response == nullptr) stream_free(stream);
  } else {
    response =
        MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  if (!res.content_type.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, res.content_type.c_str());
  for (const auto &[name, value] : res.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  for (const auto &[name, value] : kDefaultHeaders)
    if (MHD_get_response_header(response, name) == nullptr)
      MHD_add_response_header(response, name, value);
  if (res.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
  MHD_destroy_response(response);
  return queued;
}

/// The words of "a|b|c".
std::vector<std::string> split_words(std::string_view alternatives) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = alternatives.find('|', at);
    words.emplace_back(alternatives.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return words;
    at = end + 1;
  }
}

/// A path's segments between its slashes ("/api/nodes" is "api", "nodes").
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t at = path.starts_with('/') ? 1 : 0;
  for (;;) {
    const std::size_t end = path.find('/', at);
    segments.emplace_back(path.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return segments;
    at = end + 1;
  }
}

/// A route's segment that takes any segment that is not empty.
constexpr const char *kAnySegment = "([^/]+)";

/// Whether `path` matches a route's pattern, segment by segment: a segment "*" (written
/// "([^/]+)") takes any segment that is not empty, "(a|b)" one of its words, each added to
/// `groups`; any other is the segment as written.
bool path_matches(const std::vector<std::string> &pattern, std::string_view path,
                  std::vector<std::string> &groups) {
  const std::vector<std::string> segments = split_path(path);
  if (segments.size() != pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    const std::string &want = pattern[k];
    const std::string &got = segments[k];
    if (want == "*") {
      if (got.empty()) return false;
    } else if (want.size() > 2 && want.front() == '(' && want.back() == ')') {
      bool one_of = false;
      for (const std::string &word : split_words(want.substr(1, want.size() - 2)))
        one_of = one_of || word == got;
      if (!one_of) return false;
    } else {
      if (want != got) return false;
      continue;
    }
    groups.push_back(got);
  }
  return true;
}

}  // namespace

struct WebServer::Impl {
  explicit Impl(WebOptions web_options)
      : options(std::move(web_options)),
        session([&] {
          SessionOptions session_options;
          session_options.simulate =
              options.device.empty() && std::getenv("TARNIX_COM0") == nullptr;
          session_options.bitrate = options.bitrate;
          session_options.line_rate = options.line_rate;
          return session_options;
        }()),
        hub(kKeptEvents, kMaxStreams) {}

  bool start(std::string *error);
  void stop();
  bool load_files(std::string *error);
  bool bind(std::string *error);
  bool open_link(std::string *error);
  void route();
  bool serve(std::string *error);

  using Handler = std::function<void(const Request &, Response &)>;
  /// A method and a path: the page's files by their exact path, the API by a pattern.
  struct Route {
    std::string method;
    std::string path;
    /// Empty: the exact path; else the pattern's segments (see path_matches).
    std::vector<std::string> pattern;
    Handler handler;
  };
  /// One request on its way through the HTTP library's calls.
  struct Exchange {
    Request request;
    const Route *route = nullptr;
    /// The answer of a request refused before its body is read.
    std::unique_ptr<Response> refusal;
    std::size_t received = 0;  ///< bytes of the body so far
    bool answered = false;
  };
  void add(const char *method, const std::string &pattern, Handler handler);
  void add_file(const std::string &path, Handler handler);

  /// Wraps a handler: the errors it throws become their HTTP answers.
  template <typename Fn>
  Handler api(Fn handler);
  /// Refuses what the guard says no to, and finds the route; true with `res` set when refused.
  bool screen(Request &req, Response &res, const Route **route) const;

  /// The HTTP library's calls: a request's head, its body in pieces, then its end; a request
  /// done; a connection begun or gone.
  MHD_Result on_request(MHD_Connection *connection, const char *url, const char *method,
                        const char *upload, std::size_t *upload_size, void **context);
  void on_completed(MHD_Connection *connection, void **context);
  void on_connection(MHD_Connection *connection, MHD_ConnectionNotificationCode what);

  /// The entry a request names: by index and subindex in the path, or ?name= in the node's file.
  struct Target {
    uint8_t node = 0;
    uint16_t index = 0;
    uint8_t subindex = 0;
    const od::Entry *file_entry = nullptr;
  };
  Target target(const Request &req, bool by_name) const;
  const od::Dictionary *dictionary_of(uint8_t node) const;

  void sdo_read(const Request &req, Response &res, bool by_name);
  void sdo_write(const Request &req, Response &res, bool by_name);
  void nmt(const Request &req, Response &res);
  void write_output(const Request &req, Response &res, bool digital);
  void install_pdo(const Request &req, Response &res);
  void sync(const Request &req, Response &res);
  void scan(Response &res);
  void simulate(const Request &req, Response &res);
  void events(const Request &req, Response &res);
  Json status();
  Json dictionary_json(uint8_t node) const;

  WebOptions options;
  Session session;
  EventHub hub;
  std::string token;
  uint16_t port = 0;
  std::map<std::string, LoadedFile> files;
  std::vector<std::unique_ptr<od::Dictionary>> dictionaries;
  std::map<uint8_t, const od::Dictionary *> by_node;
  const od::Dictionary *every_node = nullptr;
  /// The session's link, while it is open.
  Link *link = nullptr;
  std::unique_ptr<Monitor> monitor;
  std::vector<Route> routes;
  int listener = -1;
  bool listener_ipv6 = false;
  ConnectionWatch connections{kHeadTime, kRoomAt};
  MHD_Daemon *daemon = nullptr;
  GatewaySocket gateway;
  int gateway_stop[2] = {-1, -1};
  std::thread gateway_thread;
  mutable std::mutex sync_mutex;
  uint16_t sync_cob_id = kDefaultSyncCobId;
  uint16_t sync_period = 0;
  bool running = false;
};

bool WebServer::Impl::load_files(std::string *error) {
  for (const auto &[node, path] : options.eds) {
    od::Diagnostics diagnostics;
    try {
      dictionaries.push_back(
          std::make_unique<od::Dictionary>(od::Dictionary::load(path, diagnostics)));
    } catch (const od::FileError &failed) {
      // No device file: the one error says why.
      *error = "--eds " + path + ": " + failed.what();
      return false;
    }
    // A file that loads with something set aside serves the rest; each error says what.
    for (const od::Diagnostic &d : diagnostics)
      if (d.severity == od::Diagnostic::error)
        std::fprintf(stderr, "tarnix web: --eds %s\n", d.to_string().c_str());
    (node == 0 ? every_node : by_node[node]) = dictionaries.back().get();
  }
  if (options.dirs.page.empty()) options.dirs = find_page_dirs();
  std::vector<std::string> missing;
  files = load_page(options.dirs, &missing);
  for (const std::string &path : missing)
    std::fprintf(stderr, "tarnix web: %s cannot be read; the page goes without it%s\n",
                 path.c_str(),
                 path.find("node_modules") != std::string::npos
                     ? " (tools/ensure-deps.sh installs the chart library)"
                     : "");
  return true;
}

bool WebServer::Impl::bind(std::string *error) {
  // Only SO_REUSEADDR: never a port that another server holds as well.
  const std::string &host = options.listen.host;
  sockaddr_storage address{};
  socklen_t length = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options.listen.port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options.listen.port);
    length = sizeof *v6;
    listener_ipv6 = true;
  }
  const int fd = length == 0 ? -1 : ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0 &&
      ::listen(fd, kBacklog) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
    listener = fd;
    port = ntohs(listener_ipv6 ? v6->sin6_port : v4->sin_port);
    return true;
  }
  // The system's reason: "Address already in use", "Cannot assign requested address" (not an
  // address of this machine); EINVAL for a host that is no IPv4 or IPv6 address.
  const int reason = length == 0 ? EINVAL : errno;
  if (fd >= 0) ::close(fd);
  *error =
      "cannot listen on " + authority(host, options.listen.port) + ": " + std::strerror(reason);
  return false;
}

bool WebServer::Impl::open_link(std::string *error) {
  if (!options.device.empty()) ::setenv("TARNIX_COM0", options.device.c_str(), 1);
  if (!session.prepare(error)) {
    *error = "the simulated module did not start: " + *error;
    return false;
  }
  // The session configures the link and adds the simulated nodes to the node list.
  std::string problem;
  if (const std::error_code ec = session.open(&problem)) {
    *error = "configure: " + (problem.empty() ? ec.message() : problem);
    return false;
  }
  link = &session.link();
  MonitorOptions watch;
  watch.nodes = options.nodes;
  watch.sample_period = options.sample_period;
  watch.setup = &session.setup();
  for (unsigned id = 1; id <= kMaxNodeId; ++id)
    if (const od::Dictionary *dict = dictionary_of(static_cast<uint8_t>(id)))
      watch.dictionaries[static_cast<uint8_t>(id)] = dict;
  monitor = std::make_unique<Monitor>(*link, hub, std::move(watch));
  monitor->discover();
  return true;
}

bool WebServer::Impl::serve(std::string *error) {
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD |
                         MHD_USE_ITC | (listener_ipv6 ? MHD_USE_IPv6 : 0);
  const auto request = [](void *self, MHD_Connection *connection, const char *url,
                          const char *method, const char *, const char *upload,
                          std::size_t *upload_size, void **context) {
    return static_cast<Impl *>(self)->on_request(connection, url, method, upload, upload_size,
                                                 context);
  };
  const auto completed = [](void *self, MHD_Connection *connection, void **context,
                            MHD_RequestTerminationCode) {
    static_cast<Impl *>(self)->on_completed(connection, context);
  };
  const auto notify = [](void *self, MHD_Connection *connection, void **,
                         MHD_ConnectionNotificationCode what) {
    static_cast<Impl *>(self)->on_connection(connection, what);
  };
  daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, +request, this, MHD_OPTION_LISTEN_SOCKET,
                            listener, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxHead,
                            MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(kMaxConnections),
                            MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                            static_cast<unsigned>(kMaxPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
                            kTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED, +completed, this,
                            MHD_OPTION_NOTIFY_CONNECTION, +notify, this, MHD_OPTION_END);
  if (daemon == nullptr) {
    ::close(listener);
    *error = "the HTTP server did not start on " + authority(options.listen.host, port);
  }
  listener = -1;  // the server's now, closed when it stops
  return daemon != nullptr;
}

bool WebServer::Impl::start(std::string *error) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);  // a client that left shows as a failed send
  token = options.token.empty() ? new_token() : options.token;
  if (!load_files(error) || !bind(error)) return false;
  // The page's stream takes the module's forwarded messages: a gateway client asking for them
  // would take them away from it.
  gateway.refuse_events(
      "forwarded messages go to tarnix web's live stream here: read them from /api/events");
  if (!options.gateway_socket.empty() && !gateway.open(options.gateway_socket, error)) {
    *error = "--gateway-socket: " + *error;
    return false;
  }
  if (!open_link(error)) {
    stop();
    return false;
  }
  route();
  running = true;
  monitor->start();
  if (!serve(error)) {
    stop();
    return false;
  }
  if (!options.gateway_socket.empty()) {
    if (::pipe2(gateway_stop, O_CLOEXEC) != 0) {
      *error = "pipe: " + std::string(std::strerror(errno));
      stop();
      return false;
    }
    gateway_thread = std::thread([this] {
      gateway.serve(
          *link, gateway_stop[0], [this](uint8_t node) { return dictionary_of(node); },
          &session.setup());
    });
  }
  return true;
}

void WebServer::Impl::stop() {
  // The streams end at once; every connection is shut, slow or not, and its thread joined.
  hub.close();
  connections.stop();
  if (daemon != nullptr) MHD_stop_daemon(daemon);
  daemon = nullptr;
  if (listener >= 0) ::close(listener);
  listener = -1;
  if (gateway_thread.joinable()) {
    const char stop_byte = 0;
    if (::write(gateway_stop[1], &stop_byte, 1) != 1) std::perror("tarnix web: gateway stop");
    gateway_thread.join();
  }
  for (int &fd : gateway_stop) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (monitor) monitor->stop();
  monitor.reset();
  link = nullptr;
  if (const std::error_code ec = session.finish())
    std::fprintf(stderr, "tarnix web: shutdown: %s\n", ec.message().c_str());
  running = false;
}

const od::Dictionary *WebServer::Impl::dictionary_of(uint8_t node) const {
  const auto it = by_node.find(node);
  return it != by_node.end() ? it->second : every_node;
}

template <typename Fn>
WebServer::Impl::Handler WebServer::Impl::api(Fn handler) {
  return [handler](const Request &req, Response &res) {
    try {
      handler(req, res);
    } catch (const SdoAbort &abort) {
      reply_abort(res, abort);
    } catch (const Error &error) {
      reply_library_error(res, error);
    } catch (const BadInput &error) {
      reply_error(res, 400, error.what());
    } catch (const UsageError &error) {
      reply_error(res, 400, error.what());
    } catch (const od::ValueError &error) {
      reply_error(res, 400, error.what());
    } catch (const Json::exception &) {
      // Each member is checked where it is read; this is a kind no check foresaw.
      reply_error(res, 400, "body: a member is not of the JSON kind it should be");
    } catch (const NotFound &error) {
      reply_error(res, 404, error.what());
    } catch (const od::LookupError &error) {
      reply_error(res, 404, error.what());
    }
  };
}

void WebServer::Impl::add(const char *method, const std::string &pattern, Handler handler) {
  // "([^/]+)" holds a slash of its own: it stands as "*" among the segments.
  std::string segments = pattern;
  for (std::size_t at; (at = segments.find(kAnySegment)) != std::string::npos;)
    segments.replace(at, std::string_view(kAnySegment).size(), "*");
  routes.push_back({method, pattern, split_path(segments), std::move(handler)});
}

void WebServer::Impl::add_file(const std::string &path, Handler handler) {
  routes.push_back({"GET", path, {}, std::move(handler)});
}

bool WebServer::Impl::screen(Request &req, Response &res, const Route **route) const {
  const std::string host = req.header("Host");
  if (!host_allowed(host, port)) {
    reply_error(res, 403,
                "Host '" + host + "' is not this server's address: open it by address (" +
                    authority(options.listen.host, port) + ") or as localhost");
    return true;
  }
  const std::string origin = req.header("Origin");
  if (!origin_allowed(origin, host)) {
    reply_error(res, 403, "Origin '" + origin + "' is another site's; only the page may ask");
    return true;
  }
  const bool api_path = req.path.starts_with("/api/");
  const std::string fetch_site = req.header("Sec-Fetch-Site");
  if (api_path && !fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
    reply_error(res, 403, "a request from another site (Sec-Fetch-Site: " + fetch_site + ")");
    return true;
  }
  // The route: a path none serves is 404, a method the path is not served with 405.
  const bool reads = req.method == "GET" || req.method == "HEAD";
  std::string allow;
  for (const Route &candidate : routes) {
    std::vector<std::string> groups{req.path};
    const bool matches = candidate.pattern.empty()
                             ? candidate.path == req.path
                             : path_matches(candidate.pattern, req.path, groups);
    if (!matches) continue;
    if (candidate.method == req.method || (candidate.method == "GET" && reads)) {
      *route = &candidate;
      req.matches = std::move(groups);
      break;
    }
    const std::string method = candidate.method == "GET" ? "GET, HEAD" : candidate.method;
    if (allow.find(method) == std::string::npos) allow += (allow.empty() ? "" : ", ") + method;
  }
  if (*route == nullptr) {
    if (allow.empty()) {
      reply_error(res, 404, "no such page or endpoint");
    } else {
      res.set_header("Allow", allow);
      reply_error(res, 405, req.method + " is not served here; " + req.path + " takes " + allow);
    }
    return true;
  }
  if (reads) return false;
  const std::string authorization = req.header("Authorization");
  if (!token_matches(authorization, token)) {
    res.set_header("WWW-Authenticate", "Bearer");
    reply_error(res, 401,
                req.has_header("Authorization")
                    ? "this request changes something and its token is not this server's: "
                      "send Authorization: Bearer <token>, the token printed at start"
                    : "this request changes something: send Authorization: Bearer <token>, the "
                      "token printed at start");
    return true;
  }
  return false;
}

MHD_Result WebServer::Impl::on_request(MHD_Connection *connection, const char *url,
                                       const char *method, const char *upload,
                                       std::size_t *upload_size, void **context) {
  auto *exchange = static_cast<Exchange *>(*context);
  if (exchange == nullptr) {
    // The head came whole: it is screened now, and its body, if any, comes next.
    exchange = new Exchange;
    *context = exchange;
    Request &req = exchange->request;
    req.connection = connection;
    req.method = method;
    req.path = url;
    auto refusal = std::make_unique<Response>();
    bool refused = screen(req, *refusal, &exchange->route);
    const std::string length = req.header("Content-Length");
    const uint64_t declared = length.empty() || length.size() > 15
                                  ? (length.empty() ? 0 : UINT64_MAX)
                                  : std::strtoull(length.c_str(), nullptr, 10);
    if (!refused && declared > kMaxBody) {
      *refusal = Response();
      reply_error(*refusal, 413, "the request is larger than 64 KiB");
      refused = true;
    }
    if (!refused) return MHD_YES;
    // A refused request's body is read and set aside, never taken as a request of its own, and
    // the connection ends with the answer; one too large to be read is not waited for.
    refusal->close = true;
    exchange->refusal = std::move(refusal);
    if (declared > kMaxDiscarded) {
      exchange->answered = true;
      return queue(connection, *exchange->refusal);
    }
    return MHD_YES;
  }
  if (exchange->answered) {
    *upload_size = 0;
    return MHD_YES;
  }
  if (*upload_size > 0) {
    // A body past the limit, however it is sent (in chunks: no length to refuse at first), ends
    // the connection; the server never holds more of it than kMaxBody.
    exchange->received += *upload_size;
    const bool kept = exchange->refusal == nullptr;
    if (exchange->received > (kept ? kMaxBody : kMaxDiscarded)) return MHD_NO;
    if (kept) exchange->request.body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  // The whole request came.
  connections.request_arrived(connection);
  exchange->answered = true;
  if (exchange->refusal) return queue(connection, *exchange->refusal);
  Response res;
  try {
    exchange->route->handler(exchange->request, res);
  } catch (const std::exception &e) {
    res = Response();
    reply_error(res, 500, std::string("internal error: ") + e.what());
  }
  return queue(connection, res);
}

void WebServer::Impl::on_completed(MHD_Connection *connection, void **context) {
  delete static_cast<Exchange *>(*context);
  *context = nullptr;
  connections.answered(connection);
}

void WebServer::Impl::on_connection(MHD_Connection *connection,
                                    MHD_ConnectionNotificationCode what) {
  if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
    connections.closed(connection);
    return;
  }
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) connections.opened(connection, info->connect_fd);
}

WebServer::Impl::Target WebServer::Impl::target(const Request &req, bool by_name) const {
  Target t;
  t.node = node_id(req.matches[1], false);
  const od::Dictionary *dict = dictionary_of(t.node);
  if (by_name) {
    if (!req.has_param("name")) throw BadInput("name the entry: ?name=Object.Entry");
    if (dict == nullptr)
      throw BadInput("node " + std::to_string(t.node) +
                     " has no EDS or DCF (--eds): name the entry by index and subindex");
    t.file_entry = &dict->at(req.param("name"));
    t.index = t.file_entry->index;
    t.subindex = t.file_entry->subindex;
    return t;
  }
  t.index = static_cast<uint16_t>(parse_unsigned(req.matches[2], 0xFFFF, "index"));
  t.subindex = static_cast<uint8_t>(parse_unsigned(req.matches[3], 0xFF, "subindex"));
  if (dict != nullptr) t.file_entry = dict->find(t.index, t.subindex);
  return t;
}

void WebServer::Impl::sdo_read(const Request &req, Response &res, bool by_name) {
  const Target t = target(req, by_name);
  std::optional<od::Entry> entry =
      value_entry(req.param("type"), t.file_entry, t.node, t.index, t.subindex);
  const std::vector<uint8_t> bytes = Node(t.node).read_bytes(t.index, t.subindex);
  if (!entry) {
    entry =
        value_entry(od::gateway_name(guessed_type(bytes)), nullptr, t.node, t.index, t.subindex);
  }
  Json out = entry_members(t.node, t.index, t.subindex, t.file_entry);
  out["bytes"] = hex_digits(bytes);
  out.update(decode_json(*entry, bytes));
  reply(res, 200, out);
}

void WebServer::Impl::sdo_write(const Request &req, Response &res, bool by_name) {
  const Json body = body_object(req);
  const Target t = target(req, by_name);
  if (!body.contains("value")) throw BadInput("body: \"value\" is missing");
  std::string type;
  if (const auto it = body.find("type"); it != body.end()) {
    if (!it->is_string()) throw BadInput("body: \"type\" is a type name, such as \"u16\"");
    type = it->get<std::string>();
  }
  const std::optional<od::Entry> entry =
      value_entry(type, t.file_entry, t.node, t.index, t.subindex);
  if (!entry) throw BadInput("body: give \"type\": no EDS or DCF describes this entry");
  const std::vector<uint8_t> bytes = encode_json(*entry, body["value"], t.node);
  if (bytes.empty() || bytes.size() > kDownloadLimit)
    throw BadInput("value: 1 to " + std::to_string(kDownloadLimit) + " bytes, not " +
                   std::to_string(bytes.size()));
  Node(t.node).write_bytes(t.index, t.subindex, bytes);
  Json out = entry_members(t.node, t.index, t.subindex, t.file_entry);
  out["written"] = hex_digits(bytes);
  out.update(decode_json(*entry, bytes));
  reply(res, 200, out);
}

void WebServer::Impl::nmt(const Request &req, Response &res) {
  const uint8_t id = node_id(req.matches[1], true);
  const Json body = body_object(req);
  const NmtCommand command = nmt_command_named(body);
  Node(id).set_state(command);
  const std::optional<uint8_t> state = monitor->refresh_state(id);
  Json out{{"node", id}, {"command", body["command"]}};
  if (id != 0) out["state"] = state_name(state);
  reply(res, 200, out);
}

void WebServer::Impl::write_output(const Request &req, Response &res, bool digital) {
  const uint8_t id = node_id(req.matches[1], false);
  const uint8_t channel = static_cast<uint8_t>(parse_unsigned(req.matches[2], 0xFE, "channel"));
  const Json body = body_object(req);
  const Node node(id);
  int64_t value = 0;
  if (digital) {
    value = integer_member(body, "value", 0, 0xFF);
    node.write_do(channel, static_cast<uint8_t>(value));
  } else {
    value = integer_member(body, "value", INT16_MIN, INT16_MAX);
    node.write_ao(channel, static_cast<int16_t>(value));
  }
  monitor->outputs_written(id, digital, channel, static_cast<int32_t>(value));
  reply(res, 200, {{"node", id}, {"channel", channel}, {"value", value}});
}

void WebServer::Impl::install_pdo(const Request &req, Response &res) {
  const uint8_t id = node_id(req.matches[1], false);
  const Json body = body_object(req);
  const uint16_t cob_id = static_cast<uint16_t>(integer_member(body, "cob_id", 1, kMaxCobId));
  const std::string direction =
      string_member(body, "direction", "transmit", "transmit (the node sends it) or receive");
  if (direction != "transmit" && direction != "receive")
    throw BadInput("body: \"direction\" is transmit (the node sends it) or receive");
  const PdoDirection way = direction == "transmit" ? PdoDirection::transmit : PdoDirection::receive;
  Node(id).install_pdo(cob_id, way, 0, 0);
  session.setup().pdo_installed(id, cob_id, way, 0, 0);
  reply(res, 200, {{"node", id}, {"cob_id", cob_id}, {"direction", direction}});
}

void WebServer::Impl::sync(const Request &req, Response &res) {
  const Json body = body_object(req);
  const uint16_t cob_id = body.contains("cob_id")
                              ? static_cast<uint16_t>(integer_member(body, "cob_id", 1, kMaxCobId))
                              : kDefaultSyncCobId;
  if (bool_member(body, "once")) {
    link->send_sync(cob_id);
    reply(res, 200, {{"cob_id", cob_id}, {"once", true}});
    return;
  }
  const uint16_t period = static_cast<uint16_t>(integer_member(body, "period_ms", 0, 0xFFFF));
  link->produce_sync(cob_id, period);
  session.setup().sync_produced(cob_id, period);
  {
    const std::lock_guard<std::mutex> lock(sync_mutex);
    sync_cob_id = cob_id;
    sync_period = period;
  }
  const Json out{{"cob_id", cob_id}, {"period_ms", period}};
  hub.publish("sync", out);
  reply(res, 200, out);
}

void WebServer::Impl::scan(Response &res) {
  link->scan();
  session.setup().scanned();
  monitor->discover();
  Json nodes = Json::array();
  for (const NodeRecord &node : monitor->nodes())
    nodes.push_back(node_json(node));
  reply(res, 200, {{"nodes", nodes}});
}

void WebServer::Impl::simulate(const Request &req, Response &res) {
  sim::Module *module = session.simulated();
  if (module == nullptr)
    throw NotFound("only with the simulated module (no --port, no TARNIX_COM0)");
  const uint8_t id = node_id(req.matches[1], false);
  const std::string what = req.matches[2];
  bool done = false;
  Json out{{"node", id}, {"action", what}};
  if (what == "emergency") {
    const int64_t code = integer_member(body_object(req), "code", 0, 0xFFFF);
    done = module->fault(id, static_cast<uint16_t>(code));
    out["code"] = code;
  } else if (what == "inputs") {
    const int64_t value = integer_member(body_object(req), "value", 0, 0xFF);
    done = module->set_digital_inputs(id, static_cast<uint8_t>(value));
    out["value"] = value;
  } else if (what == "unplug") {
    done = module->unplug(id);
  } else {
    done = module->plug(id);
  }
  if (!done) throw NotFound("node " + std::to_string(id) + " is not on the simulated bus");
  reply(res, 200, out);
}

void WebServer::Impl::events(const Request &req, Response &res) {
  uint64_t after = hub.last_id();
  // A reconnecting stream goes on after the last event it had; ?since=0 replays what is kept.
  if (req.has_header("Last-Event-ID"))
    after = parse_unsigned(req.header("Last-Event-ID"), UINT32_MAX, "Last-Event-ID");
  else if (req.has_param("since"))
    after = parse_unsigned(req.param("since"), UINT32_MAX, "since");
  if (!hub.open_stream()) {
    reply_error(res, 503, "too many live streams: at most " + std::to_string(kMaxStreams));
    return;
  }
  const MHD_ConnectionInfo *info =
      MHD_get_connection_info(req.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const int fd = info != nullptr ? info->connect_fd : -1;
  res.stream = std::make_unique<Stream>(hub, after, fd);
  res.content_type = "text/event-stream";
  res.set_header("Cache-Control", "no-store");
  // A small send buffer, so that a client that does not read is seen soon; and a longer time
  // without progress than a request is given, as the stream is quiet for a while.
  if (fd >= 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kStreamSendBuffer, sizeof kStreamSendBuffer);
  MHD_set_connection_option(req.connection, MHD_CONNECTION_OPTION_TIMEOUT, kStreamTimeoutSeconds);
}

Json WebServer::Impl::status() {
  Json out{{"version", version_text()},
           {"simulated", session.simulated() != nullptr},
           {"listen", authority(options.listen.host, port)},
           {"sample_ms", options.sample_period.count()}};
  const char *device = std::getenv("TARNIX_COM0");
  out["device"] = device != nullptr ? Json(device) : Json(nullptr);
  out["gateway_socket"] =
      options.gateway_socket.empty() ? Json(nullptr) : Json(options.gateway_socket);
  const std::lock_guard<std::mutex> lock(sync_mutex);
  out["sync"] = {{"cob_id", sync_cob_id}, {"period_ms", sync_period}};
  return out;
}

Json WebServer::Impl::dictionary_json(uint8_t node) const {
  const od::Dictionary *dict = dictionary_of(node);
  if (dict == nullptr)
    throw NotFound("node " + std::to_string(node) + " has no EDS or DCF (--eds)");
  Json entries = Json::array();
  for (const od::Entry &entry : dict->entries()) {
    entries.push_back({{"index", entry.index},
                       {"subindex", entry.subindex},
                       {"name", entry_name(entry)},
                       {"type", std::string(od::gateway_name(entry.type))},
                       {"access", std::string(od::access_name(entry.access))}});
  }
  return {{"node", node},
          {"eds", std::filesystem::path(dict->file_name()).filename().string()},
          {"entries", entries}};
}

void WebServer::Impl::route() {
  for (const PageFile &file : kPageFiles) {
    const std::string url(file.url);
    add_file(url, [this, url](const Request &, Response &res) {
      const auto it = files.find(url);
      if (it == files.end()) {
        reply_error(res, 404, url + " is not installed");
        return;
      }
      if (url == "/") res.set_header("Content-Security-Policy", kPagePolicy);
      res.set_content(it->second.body, it->second.content_type);
    });
  }

  const std::string node = R"(/api/nodes/([^/]+))";
  add("GET", "/api/status", api([this](const auto &, auto &res) { reply(res, 200, status()); }));
  add("GET", "/api/nodes", api([this](const auto &, auto &res) {
        Json nodes = Json::array();
        for (const NodeRecord &record : monitor->nodes())
          nodes.push_back(node_json(record));
        reply(res, 200, {{"nodes", nodes}});
      }));
  add("GET", node, api([this](const auto &req, auto &res) {
        const uint8_t id = node_id(req.matches[1], false);
        const std::optional<NodeRecord> record = monitor->node(id);
        if (!record)
          throw NotFound("node " + std::to_string(id) + " is not among the nodes watched");
        reply(res, 200, node_json(*record));
      }));
  add("GET", node + "/dictionary", api([this](const auto &req, auto &res) {
        reply(res, 200, dictionary_json(node_id(req.matches[1], false)));
      }));
  const std::string entry = node + R"(/sdo/([^/]+)/([^/]+))";
  add("GET", entry, api([this](const auto &req, auto &res) { sdo_read(req, res, false); }));
  add("PUT", entry, api([this](const auto &req, auto &res) { sdo_write(req, res, false); }));
  add("GET", node + "/sdo", api([this](const auto &req, auto &res) { sdo_read(req, res, true); }));
  add("PUT", node + "/sdo", api([this](const auto &req, auto &res) { sdo_write(req, res, true); }));
  add("POST", node + "/nmt", api([this](const auto &req, auto &res) { nmt(req, res); }));
  add("PUT", node + "/do/([^/]+)",
      api([this](const auto &req, auto &res) { write_output(req, res, true); }));
  add("PUT", node + "/ao/([^/]+)",
      api([this](const auto &req, auto &res) { write_output(req, res, false); }));
  add("POST", node + "/pdo", api([this](const auto &req, auto &res) { install_pdo(req, res); }));
  add("POST", "/api/sync", api([this](const auto &req, auto &res) { sync(req, res); }));
  add("POST", "/api/scan", api([this](const auto &, auto &res) { scan(res); }));
  add("POST", R"(/api/sim/nodes/([^/]+)/(emergency|inputs|unplug|plug))",
      api([this](const auto &req, auto &res) { simulate(req, res); }));
  add("GET", "/api/events", api([this](const auto &req, auto &res) { events(req, res); }));
}

WebServer::WebServer(WebOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WebServer::~WebServer() {
  stop();
}

bool WebServer::start(std::string *error) {
  return impl_->start(error);
}

void WebServer::stop() {
  if (impl_->running) impl_->stop();
}

uint16_t WebServer::port() const {
  return impl_->port;
}

const std::string &WebServer::token() const {
  return impl_->token;
}

std::string WebServer::url() const {
  return "http://" + authority(impl_->options.listen.host, impl_->port) + "/?token=" + impl_->token;
}

sim::Module *WebServer::simulated() {
  return impl_->session.simulated();
}

}  // namespace tarnix::tool::web
