#include "server.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include "http.h"

#include <fcntl.h>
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

/// Threads that answer connections past the limit with 503.
constexpr std::size_t kRefusers = 4;
/// Connections the system holds for the server before it takes them.
constexpr int kBacklog = 256;
/// Events kept for streams that connect late or reconnect.
constexpr std::size_t kKeptEvents = 4096;
/// A stream with nothing to say sends a comment this often, so that a client that left is
/// noticed.
constexpr std::chrono::milliseconds kStreamQuiet{5000};
constexpr time_t kKeepAliveSeconds = 3;
constexpr time_t kTimeoutSeconds = 5;
constexpr std::size_t kKeepAliveRequests = 100;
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

/// The JSON text of a body; text that is not UTF-8 is replaced, never thrown.
std::string json_text(const Json &body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void reply(httplib::Response &res, int status, const Json &body) {
  res.status = status;
  res.set_content(json_text(body), "application/json");
}

void reply_error(httplib::Response &res, int status, const std::string &message) {
  reply(res, status, {{"error", message}});
}

/// The C++ interface's errors as HTTP: bad input 400, an unknown node or entry 404, a time-out
/// 504, an abort and any other failure of the module or node 502.
void reply_library_error(httplib::Response &res, const Error &error) {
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

void reply_abort(httplib::Response &res, const SdoAbort &abort) {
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

Json body_object(const httplib::Request &req) {
  const Json body = Json::parse(req.body);
  if (!body.is_object()) throw BadInput("body: a JSON object, such as {\"value\": 1}");
  return body;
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

  /// Wraps a handler: the errors it throws become their HTTP answers.
  template <typename Handler>
  httplib::Server::Handler api(Handler handler);
  /// Refuses what the guard says no to before any handler runs.
  httplib::Server::HandlerResponse screen(const httplib::Request &req, httplib::Response &res);

  /// The entry a request names: by index and subindex in the path, or ?name= in the node's file.
  struct Target {
    uint8_t node = 0;
    uint16_t index = 0;
    uint8_t subindex = 0;
    const od::Entry *file_entry = nullptr;
  };
  Target target(const httplib::Request &req, bool by_name) const;
  const od::Dictionary *dictionary_of(uint8_t node) const;

  void sdo_read(const httplib::Request &req, httplib::Response &res, bool by_name);
  void sdo_write(const httplib::Request &req, httplib::Response &res, bool by_name);
  void nmt(const httplib::Request &req, httplib::Response &res);
  void write_output(const httplib::Request &req, httplib::Response &res, bool digital);
  void install_pdo(const httplib::Request &req, httplib::Response &res);
  void sync(const httplib::Request &req, httplib::Response &res);
  void scan(httplib::Response &res);
  void simulate(const httplib::Request &req, httplib::Response &res);
  void events(const httplib::Request &req, httplib::Response &res);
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
  httplib::Server http;
  std::thread http_thread;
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
  int listener = -1;
  http.set_socket_options([&listener](int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listener = fd;
  });
  const std::string &host = options.listen.host;
  if (options.listen.port == 0) {
    const int got = http.bind_to_any_port(host);
    if (got > 0) port = static_cast<uint16_t>(got);
  } else if (http.bind_to_port(host, options.listen.port)) {
    port = options.listen.port;
  }
  if (port == 0) {
    *error = "cannot listen on " + authority(host, options.listen.port) +
             " (in use, or not an address of this machine)";
    return false;
  }
  // The library listens with a backlog of 5; connections that come at once past it would wait
  // for the client's retries, seconds, instead of being taken or refused at once.
  ::listen(listener, kBacklog);
  return true;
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

bool WebServer::Impl::start(std::string *error) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);  // a client that left shows as a failed send
  token = options.token.empty() ? new_token() : options.token;
  if (!load_files(error) || !bind(error)) return false;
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
  http_thread = std::thread([this] { http.listen_after_bind(); });
  // stop() ends a server that listens; one that has not begun yet would be missed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!http.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  hub.close();
  http.stop();
  if (http_thread.joinable()) http_thread.join();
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

template <typename Handler>
httplib::Server::Handler WebServer::Impl::api(Handler handler) {
  return [handler](const httplib::Request &req, httplib::Response &res) {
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
    } catch (const Json::exception &error) {
      reply_error(res, 400, std::string("body: ") + error.what());
    } catch (const NotFound &error) {
      reply_error(res, 404, error.what());
    } catch (const od::LookupError &error) {
      reply_error(res, 404, error.what());
    }
  };
}

httplib::Server::HandlerResponse WebServer::Impl::screen(const httplib::Request &req,
                                                         httplib::Response &res) {
  using Response = httplib::Server::HandlerResponse;
  if (ConnectionPool::refusing()) {
    res.set_header("Connection", "close");
    res.set_header("Retry-After", "1");
    reply_error(res, 503,
                "too many connections: at most " + std::to_string(kMaxConnections) + " at once");
    return Response::Handled;
  }
  const std::string host = req.get_header_value("Host");
  if (!host_allowed(host, port)) {
    reply_error(res, 403,
                "Host '" + host + "' is not this server's address: open it by address (" +
                    authority(options.listen.host, port) + ") or as localhost");
    return Response::Handled;
  }
  const std::string origin = req.get_header_value("Origin");
  if (!origin_allowed(origin, host)) {
    reply_error(res, 403, "Origin '" + origin + "' is another site's; only the page may ask");
    return Response::Handled;
  }
  const bool api_path = req.path.starts_with("/api/");
  const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
  if (api_path && !fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
    reply_error(res, 403, "a request from another site (Sec-Fetch-Site: " + fetch_site + ")");
    return Response::Handled;
  }
  const bool reads = req.method == "GET" || req.method == "HEAD";
  if (!reads && !token_matches(req.get_header_value("Authorization"), token)) {
    res.set_header("WWW-Authenticate", "Bearer");
    reply_error(res, 401,
                "this request changes something: send Authorization: Bearer <token>, the token "
                "printed at start");
    return Response::Handled;
  }
  return Response::Unhandled;
}

WebServer::Impl::Target WebServer::Impl::target(const httplib::Request &req, bool by_name) const {
  Target t;
  t.node = node_id(req.matches[1], false);
  const od::Dictionary *dict = dictionary_of(t.node);
  if (by_name) {
    if (!req.has_param("name")) throw BadInput("name the entry: ?name=Object.Entry");
    if (dict == nullptr)
      throw BadInput("node " + std::to_string(t.node) +
                     " has no EDS or DCF (--eds): name the entry by index and subindex");
    t.file_entry = &dict->at(req.get_param_value("name"));
    t.index = t.file_entry->index;
    t.subindex = t.file_entry->subindex;
    return t;
  }
  t.index = static_cast<uint16_t>(parse_unsigned(req.matches[2].str(), 0xFFFF, "index"));
  t.subindex = static_cast<uint8_t>(parse_unsigned(req.matches[3].str(), 0xFF, "subindex"));
  if (dict != nullptr) t.file_entry = dict->find(t.index, t.subindex);
  return t;
}

void WebServer::Impl::sdo_read(const httplib::Request &req, httplib::Response &res, bool by_name) {
  const Target t = target(req, by_name);
  std::optional<od::Entry> entry =
      value_entry(req.get_param_value("type"), t.file_entry, t.node, t.index, t.subindex);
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

void WebServer::Impl::sdo_write(const httplib::Request &req, httplib::Response &res, bool by_name) {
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

void WebServer::Impl::nmt(const httplib::Request &req, httplib::Response &res) {
  const uint8_t id = node_id(req.matches[1], true);
  const Json body = body_object(req);
  const NmtCommand command = nmt_command_named(body);
  Node(id).set_state(command);
  const std::optional<uint8_t> state = monitor->refresh_state(id);
  Json out{{"node", id}, {"command", body["command"]}};
  if (id != 0) out["state"] = state_name(state);
  reply(res, 200, out);
}

void WebServer::Impl::write_output(const httplib::Request &req, httplib::Response &res,
                                   bool digital) {
  const uint8_t id = node_id(req.matches[1], false);
  const uint8_t channel =
      static_cast<uint8_t>(parse_unsigned(req.matches[2].str(), 0xFE, "channel"));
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

void WebServer::Impl::install_pdo(const httplib::Request &req, httplib::Response &res) {
  const uint8_t id = node_id(req.matches[1], false);
  const Json body = body_object(req);
  const uint16_t cob_id = static_cast<uint16_t>(integer_member(body, "cob_id", 1, kMaxCobId));
  const std::string direction = body.value("direction", std::string("transmit"));
  if (direction != "transmit" && direction != "receive")
    throw BadInput("body: \"direction\" is transmit (the node sends it) or receive");
  const PdoDirection way = direction == "transmit" ? PdoDirection::transmit : PdoDirection::receive;
  Node(id).install_pdo(cob_id, way, 0, 0);
  session.setup().pdo_installed(id, cob_id, way, 0, 0);
  reply(res, 200, {{"node", id}, {"cob_id", cob_id}, {"direction", direction}});
}

void WebServer::Impl::sync(const httplib::Request &req, httplib::Response &res) {
  const Json body = body_object(req);
  const uint16_t cob_id = body.contains("cob_id")
                              ? static_cast<uint16_t>(integer_member(body, "cob_id", 1, kMaxCobId))
                              : kDefaultSyncCobId;
  if (body.value("once", false)) {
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

void WebServer::Impl::scan(httplib::Response &res) {
  link->scan();
  session.setup().scanned();
  monitor->discover();
  Json nodes = Json::array();
  for (const NodeRecord &node : monitor->nodes())
    nodes.push_back(node_json(node));
  reply(res, 200, {{"nodes", nodes}});
}

void WebServer::Impl::simulate(const httplib::Request &req, httplib::Response &res) {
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

void WebServer::Impl::events(const httplib::Request &req, httplib::Response &res) {
  uint64_t after = hub.last_id();
  // A reconnecting stream goes on after the last event it had; ?since=0 replays what is kept.
  if (req.has_header("Last-Event-ID"))
    after = parse_unsigned(req.get_header_value("Last-Event-ID"), UINT32_MAX, "Last-Event-ID");
  else if (req.has_param("since"))
    after = parse_unsigned(req.get_param_value("since"), UINT32_MAX, "since");
  if (!hub.open_stream()) {
    reply_error(res, 503, "too many live streams: at most " + std::to_string(kMaxStreams));
    return;
  }
  auto cursor = std::make_shared<uint64_t>(after);
  auto first = std::make_shared<bool>(true);
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, cursor, first](std::size_t, httplib::DataSink &sink) {
        std::string text;
        if (*first) text = "retry: 1000\n\n";  // a lost stream is reopened after a second
        *first = false;
        for (const StreamEvent &event : hub.wait_after(*cursor, kStreamQuiet)) {
          text += sse_text(event);
          *cursor = event.id;
        }
        if (hub.closed()) return false;
        if (text.empty()) text = ": quiet\n\n";
        return sink.write(text.data(), text.size());
      },
      [this](bool) { hub.close_stream(); });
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
  http.set_payload_max_length(kMaxBody);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_read_timeout(kTimeoutSeconds);
  http.set_write_timeout(kTimeoutSeconds);
  http.new_task_queue = [] { return new ConnectionPool(kMaxConnections, kRefusers); };
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"X-Frame-Options", "DENY"},
                            {"Cache-Control", "no-store"}});
  http.set_pre_routing_handler(
      [this](const httplib::Request &req, httplib::Response &res) { return screen(req, res); });
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const std::string why = res.status == 413   ? "the request is larger than 64 KiB"
                                : res.status == 404 ? "no such page or endpoint"
                                                    : "HTTP " + std::to_string(res.status);
        reply_error(res, res.status, why);
        return httplib::Server::HandlerResponse::Handled;
      }));
  http.set_exception_handler(
      [](const httplib::Request &, httplib::Response &res, std::exception_ptr thrown) {
        std::string why = "internal error";
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception &e) {
          why += std::string(": ") + e.what();
        } catch (...) {
        }
        reply_error(res, 500, why);
      });

  for (const PageFile &file : kPageFiles) {
    const std::string url(file.url);
    http.Get(url, [this, url](const httplib::Request &, httplib::Response &res) {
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
  http.Get("/api/status", api([this](const auto &, auto &res) { reply(res, 200, status()); }));
  http.Get("/api/nodes", api([this](const auto &, auto &res) {
             Json nodes = Json::array();
             for (const NodeRecord &record : monitor->nodes())
               nodes.push_back(node_json(record));
             reply(res, 200, {{"nodes", nodes}});
           }));
  http.Get(node, api([this](const auto &req, auto &res) {
             const uint8_t id = node_id(req.matches[1], false);
             const std::optional<NodeRecord> record = monitor->node(id);
             if (!record)
               throw NotFound("node " + std::to_string(id) + " is not among the nodes watched");
             reply(res, 200, node_json(*record));
           }));
  http.Get(node + "/dictionary", api([this](const auto &req, auto &res) {
             reply(res, 200, dictionary_json(node_id(req.matches[1], false)));
           }));
  const std::string entry = node + R"(/sdo/([^/]+)/([^/]+))";
  http.Get(entry, api([this](const auto &req, auto &res) { sdo_read(req, res, false); }));
  http.Put(entry, api([this](const auto &req, auto &res) { sdo_write(req, res, false); }));
  http.Get(node + "/sdo", api([this](const auto &req, auto &res) { sdo_read(req, res, true); }));
  http.Put(node + "/sdo", api([this](const auto &req, auto &res) { sdo_write(req, res, true); }));
  http.Post(node + "/nmt", api([this](const auto &req, auto &res) { nmt(req, res); }));
  http.Put(node + "/do/([^/]+)",
           api([this](const auto &req, auto &res) { write_output(req, res, true); }));
  http.Put(node + "/ao/([^/]+)",
           api([this](const auto &req, auto &res) { write_output(req, res, false); }));
  http.Post(node + "/pdo", api([this](const auto &req, auto &res) { install_pdo(req, res); }));
  http.Post("/api/sync", api([this](const auto &req, auto &res) { sync(req, res); }));
  http.Post("/api/scan", api([this](const auto &, auto &res) { scan(res); }));
  http.Post(R"(/api/sim/nodes/([^/]+)/(emergency|inputs|unplug|plug))",
            api([this](const auto &req, auto &res) { simulate(req, res); }));
  http.Get("/api/events", api([this](const auto &req, auto &res) { events(req, res); }));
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
