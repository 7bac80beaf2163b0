// The faces that hold a link come back by themselves after the module reset or was replaced:
// `tarnix gateway` and `tarnix web` as processes, on tarnix-modsim (a process too, at line rate)
// reached through its --link symlink. Each test sets the module up through the face (the node
// list by a scan, node 5 started, for the web a transmit PDO installed), then resets the module
// (`reset`, `reset-in-upload` on its standard input) or kills it and starts a new one on the same
// link. The first request after that may fail; then requests succeed without a restart of the
// face, which says "module reset: link configured again" on its event stream and its log and
// has set the module up again: the nodes answer, emergencies come, and the web's PDO is
// forwarded again. The time from the module's return to the first request that succeeds is
// printed for the record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

/// Generous on a loaded machine: the module answers within milliseconds when it can.
constexpr auto kDeadline = 60s;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// A program run as a child with pipes on its standard input, output and error; what it
/// writes is collected by a thread.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char *> args;
      for (std::string &word : argv)
        args.push_back(word.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(10s);
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
      }
    }
    if (in_ >= 0) ::close(in_);
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  void write(const std::string &text) const {
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "the child took no input";
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  std::string out() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  /// Waits until the text shows in the output (or error) after `from` characters.
  bool wait_for(const std::string &text, bool in_err = false, std::size_t from = 0,
                std::chrono::milliseconds bound = kDeadline) const {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      const std::string seen = in_err ? err() : out();
      if (seen.size() > from && seen.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  void wait_exit(std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (!exited_ && Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
      std::this_thread::sleep_for(5ms);
    }
  }
  void collect(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, 100) < 0) break;
      for (pollfd &fd : fds) {
        if (fd.fd < 0 || fd.revents == 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(fd.fd);
          fd.fd = -1;
          --open;
          continue;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        (fd.fd == out ? out_ : err_).append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  bool exited_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_, err_;
};

enum class Fault { reset, reset_in_upload, kill_and_restart };

const char *fault_name(Fault fault) {
  switch (fault) {
    case Fault::reset:
      return "reset";
    case Fault::reset_in_upload:
      return "reset in a segmented upload";
    default:
      return "killed and started again";
  }
}

class RecoveryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("tarnix-recovery-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    link_ = (dir_ / "module").string();
    start_module();
  }
  void TearDown() override {
    module_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void start_module() {
    module_ =
        std::make_unique<Child>(std::vector<std::string>{TARNIX_MODSIM_PROGRAM, "--link", link_});
    ASSERT_TRUE(module_->started());
    ASSERT_TRUE(module_->wait_for(link_)) << module_->err();
  }

  /// Resets the module, or kills it and starts a new one; the time the module is back from.
  Clock::time_point inject(Fault fault) {
    switch (fault) {
      case Fault::reset:
        module_->write("reset\n");
        break;
      case Fault::reset_in_upload:
        module_->write("reset-in-upload\n");
        break;
      case Fault::kill_and_restart:
        module_->kill_now();
        module_.reset();
        start_module();
        break;
    }
    return Clock::now();
  }

  std::filesystem::path dir_;
  std::string link_;
  std::unique_ptr<Child> module_;
};

// The gateway on standard input and output, taking forwarded messages.
class GatewayRecovery : public RecoveryE2e {
 protected:
  void SetUp() override {
    RecoveryE2e::SetUp();
    gateway_ = std::make_unique<Child>(std::vector<std::string>{
        TARNIX_PROGRAM, "--port", link_, "--bitrate", "0", "gateway", "--events"});
    ASSERT_TRUE(gateway_->wait_for("serving standard input and output", true)) << gateway_->err();
  }
  void TearDown() override {
    gateway_.reset();
    RecoveryE2e::TearDown();
  }

  /// Sends a request and returns its response line (events between are skipped).
  std::string request(const std::string &line) {
    const std::string tag = "[" + std::to_string(++sequence_) + "]";
    const std::size_t from = gateway_->out().size();
    gateway_->write(tag + " " + line + "\n");
    if (!gateway_->wait_for(tag, false, from)) return "(no answer)";
    const std::string out = gateway_->out();
    const std::size_t at = out.find(tag, from);
    const std::size_t end = out.find("\r\n", at);
    if (end == std::string::npos) {
      gateway_->wait_for("\r\n", false, at);
      return request_tail(at);
    }
    return out.substr(at + tag.size() + 1, end - at - tag.size() - 1);
  }
  std::string request_tail(std::size_t at) {
    const std::string out = gateway_->out();
    const std::size_t end = out.find("\r\n", at);
    return out.substr(at, end - at);
  }

  void run(Fault fault) {
    ASSERT_EQ(request("scan"), "OK");
    ASSERT_EQ(request("5 start"), "OK");
    ASSERT_EQ(request("5 r 0x1018 1 u32"), "5526094");
    const std::size_t events_from = gateway_->out().size();
    const std::size_t log_from = gateway_->err().size();

    if (fault == Fault::reset_in_upload) {
      module_->write("reset-in-upload\n");
      // The next segmented upload stops after two segments, when the module resets.
      const std::string cut = request("5 r 0x1008 0 vs");
      EXPECT_NE(cut, "\"Tarnix simulated I/O node\"");
    }
    const Clock::time_point back = fault == Fault::reset_in_upload ? Clock::now() : inject(fault);
    int failed = 0;
    std::string first_failure;
    const auto end = back + kDeadline;
    std::string answer;
    while (Clock::now() < end) {
      answer = request("5 r 0x1018 1 u32");
      if (answer == "5526094") break;
      if (first_failure.empty()) first_failure = answer;
      ++failed;
    }
    const double took = ms_since(back);
    ASSERT_EQ(answer, "5526094") << gateway_->err();
    std::printf(
        "gateway, module %s: first request that succeeded after %.0f ms, %d failed "
        "before it (first: %s)\n",
        fault_name(fault), took, failed, first_failure.c_str());
    // A failure that met the reset says so.
    if (first_failure.find("ERROR:102") != std::string::npos) {
      EXPECT_NE(first_failure.find("module error 03: link not configured: the module was reset"),
                std::string::npos)
          << first_failure;
    }

    // The event line and the log say so; the scan was made again: both nodes answer.
    EXPECT_TRUE(gateway_->wait_for("0 MODULE_RESET #module reset: link configured again", false,
                                   events_from))
        << gateway_->out().substr(events_from);
    EXPECT_TRUE(gateway_->wait_for(
        "tarnix gateway: module reset: link configured again; set up again: scan", true, log_from))
        << gateway_->err().substr(log_from);
    EXPECT_EQ(request("2 r 0x1018 1 u32"), "5526094");
    EXPECT_EQ(request("5 r 0x1008 0 vs"), "\"Tarnix simulated I/O node\"");
    // Events come again: an emergency of node 5, forwarded as a line.
    const std::size_t emcy_from = gateway_->out().size();
    EXPECT_EQ(request("5 w 0x2000 0 u16 0x1234"), "OK");
    EXPECT_TRUE(gateway_->wait_for("5 EMCY 0x1234", false, emcy_from))
        << gateway_->out().substr(emcy_from);
    EXPECT_EQ(request("5 w 0x2000 0 u16 0"), "OK");
    // Once only: one reset, one set-up again.
    const std::string log = gateway_->err().substr(log_from);
    EXPECT_EQ(log.find("module reset", log.find("module reset") + 1), std::string::npos) << log;
  }

  std::unique_ptr<Child> gateway_;
  int sequence_ = 0;
};

TEST_F(GatewayRecovery, ModuleReset) {
  run(Fault::reset);
}
TEST_F(GatewayRecovery, ModuleResetInASegmentedUpload) {
  run(Fault::reset_in_upload);
}
TEST_F(GatewayRecovery, ModuleKilledAndStartedAgain) {
  run(Fault::kill_and_restart);
}

// tarnix web, its API and its live stream.
class WebRecovery : public RecoveryE2e {
 protected:
  void SetUp() override {
    RecoveryE2e::SetUp();
    web_ = std::make_unique<Child>(std::vector<std::string>{TARNIX_PROGRAM, "--port", link_,
                                                            "--bitrate", "0", "web", "--listen",
                                                            "127.0.0.1:0", "--sample-ms", "1000"});
    ASSERT_TRUE(web_->wait_for("/?token=")) << web_->err();
    ASSERT_TRUE(web_->wait_for("\n"));
    const std::string out = web_->out();
    const std::size_t host = out.find("http://127.0.0.1:") + 17;
    port_ = std::stoi(out.substr(host));
    const std::size_t token = out.find("token=") + 6;
    token_ = out.substr(token, out.find('\n', token) - token);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(120, 0);
    client_->set_bearer_token_auth(token_);
    stream_ = std::thread([this] { read_stream(); });
  }
  void TearDown() override {
    stop_ = true;
    web_.reset();  // ends the stream
    if (stream_.joinable()) stream_.join();
    RecoveryE2e::TearDown();
  }

  /// The live stream from its first event, kept as text.
  void read_stream() {
    httplib::Client stream("127.0.0.1", port_);
    stream.set_read_timeout(30, 0);
    while (!stop_) {
      stream.Get("/api/events?since=0", [this](const char *data, std::size_t length) {
        const std::lock_guard<std::mutex> lock(stream_mutex_);
        stream_text_.append(data, length);
        return !stop_.load();
      });
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string stream_text() {
    const std::lock_guard<std::mutex> lock(stream_mutex_);
    return stream_text_;
  }
  /// Waits until the stream holds `text` after `from` characters; where it begins.
  std::optional<std::size_t> wait_stream(const std::string &text, std::size_t from) {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      const std::string seen = stream_text();
      if (const std::size_t at = seen.find(text, from); at != std::string::npos) return at;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  int status_of(const httplib::Result &result) { return result ? result->status : -1; }
  int post(const std::string &path, const Json &body) {
    return status_of(client_->Post(path, body.dump(), "application/json"));
  }

  void run(Fault fault) {
    ASSERT_EQ(post("/api/scan", Json::object()), 200);
    ASSERT_EQ(post("/api/nodes/5/nmt", {{"command", "start"}}), 200);
    ASSERT_EQ(post("/api/nodes/5/pdo", {{"cob_id", 0x185}, {"direction", "transmit"}}), 200);
    // The digital inputs walk a bit a second: the installed PDO is forwarded.
    ASSERT_TRUE(wait_stream("\"cob_id\":389", 0)) << stream_text();
    const std::size_t log_from = web_->err().size();

    if (fault == Fault::reset_in_upload) {
      module_->write("reset-in-upload\n");
      const auto cut = client_->Get("/api/nodes/5/sdo/0x1008/0?type=vs");
      EXPECT_NE(status_of(cut), 200);
    }
    const std::size_t stream_from = stream_text().size();
    const Clock::time_point back = fault == Fault::reset_in_upload ? Clock::now() : inject(fault);
    int failed = 0;
    int first_failure = 0;
    std::string first_text;
    int status = -1;
    const auto end = back + kDeadline;
    while (Clock::now() < end) {
      const auto result = client_->Get("/api/nodes/5/sdo/0x1018/1?type=u32");
      status = status_of(result);
      if (status == 200) {
        EXPECT_EQ(Json::parse(result->body)["value"], 5526094) << result->body;
        break;
      }
      if (first_failure == 0) {
        first_failure = status;
        first_text = result ? result->body : "";
      }
      ++failed;
      std::this_thread::sleep_for(20ms);
    }
    const double took = ms_since(back);
    ASSERT_EQ(status, 200) << web_->err();
    std::printf(
        "web, module %s: first request that succeeded after %.0f ms, %d failed before it "
        "(first: %d %s)\n",
        fault_name(fault), took, failed, first_failure, first_text.c_str());

    // The stream and the log say so, with what was set up again.
    const std::optional<std::size_t> reset_at = wait_stream("event: reset", stream_from);
    ASSERT_TRUE(reset_at) << stream_text().substr(stream_from);
    const std::size_t data_at = stream_text().find("data: ", *reset_at) + 6;
    ASSERT_TRUE(wait_stream("\n", data_at));
    const std::string text = stream_text();
    const Json reset = Json::parse(text.substr(data_at, text.find('\n', data_at) - data_at));
    EXPECT_EQ(reset["message"], "module reset: link configured again");
    // The nodes the watch found in the node list, the scan the client made, the PDO.
    EXPECT_EQ(reset["restored"], Json({"node 2", "node 5", "scan", "node 5 PDO 0x185"}))
        << reset.dump();
    EXPECT_EQ(reset["failed"], Json::array()) << reset.dump();
    EXPECT_TRUE(
        web_->wait_for("tarnix web: module reset: link configured again; set up again: "
                       "node 2, node 5, scan, node 5 PDO 0x185\n",
                       true, log_from))
        << web_->err().substr(log_from);

    // A new module's nodes boot pre-operational: started again by the client, as on a new
    // network. Then the PDO installed before is forwarded again, after the reset's event.
    if (fault == Fault::kill_and_restart) {
      EXPECT_EQ(post("/api/nodes/5/nmt", {{"command", "start"}}), 200);
    }
    EXPECT_TRUE(wait_stream("\"cob_id\":389", *reset_at)) << stream_text().substr(*reset_at);
    EXPECT_EQ(status_of(client_->Get("/api/nodes/2/sdo/0x1018/1?type=u32")), 200);
    // Events: an emergency of node 5.
    const std::size_t emcy_from = stream_text().size();
    EXPECT_EQ(status_of(client_->Put("/api/nodes/5/sdo/0x2000/0", R"({"type":"u16","value":4660})",
                                     "application/json")),
              200);
    EXPECT_TRUE(wait_stream("\"code\":4660", emcy_from)) << stream_text().substr(emcy_from);
    const std::string log = web_->err().substr(log_from);
    EXPECT_EQ(log.find("module reset", log.find("module reset") + 1), std::string::npos) << log;
  }

  std::unique_ptr<Child> web_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
  std::atomic<bool> stop_{false};
  std::thread stream_;
  std::mutex stream_mutex_;
  std::string stream_text_;
};

TEST_F(WebRecovery, ModuleReset) {
  run(Fault::reset);
}
TEST_F(WebRecovery, ModuleResetInASegmentedUpload) {
  run(Fault::reset_in_upload);
}
TEST_F(WebRecovery, ModuleKilledAndStartedAgain) {
  run(Fault::kill_and_restart);
}

}  // namespace
