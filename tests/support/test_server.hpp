// C++ side of the loopback test tooling: starts tests/support/https_server.py and connect_proxy.py as child processes
// and reads what they were asked. Meant for tests that run under with-test-net (see README.md there).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ervo::testing {

// What with-test-net exported for the command it runs.
struct TestNet {
  std::string addr;                   // loopback address the test names resolve to, e.g. "127.0.0.7"
  std::filesystem::path ca_dir;       // server.pem, untrusted.pem, wronghost.pem, ca.pem, ...
  std::filesystem::path support_dir;  // https_server.py, connect_proxy.py

  // Empty when the process was not started by with-test-net.
  static std::optional<TestNet> from_environment() {
    const char* addr = std::getenv("ERVO_TEST_ADDR");
    const char* ca_dir = std::getenv("ERVO_TEST_CA_DIR");
    const char* support_dir = std::getenv("ERVO_TEST_SUPPORT_DIR");
    if (!addr || !ca_dir || !support_dir) return std::nullopt;
    return TestNet{addr, ca_dir, support_dir};
  }
};

// A scratch directory removed with everything in it at the end of its life.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ervo-test.XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process whose first line on standard output is a port number. Stopped with SIGTERM when destroyed.
class PortProcess {
 public:
  static std::expected<PortProcess, std::string> start(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return std::unexpected("cannot start " + argv[0]);
    }
    PortProcess process(pid);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    try {
      process.port_ = std::stoi(line);
    } catch (...) {
      return std::unexpected(argv[0] + " did not report a port (got \"" + line + "\")");
    }
    return process;
  }

  PortProcess(PortProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)), port_(other.port_) {}
  PortProcess& operator=(PortProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, 0);
      port_ = other.port_;
    }
    return *this;
  }
  ~PortProcess() { stop(); }

  int port() const { return port_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
  }

 private:
  explicit PortProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = 0;
  int port_ = 0;
};

inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) entries.push_back(std::move(value));
  }
  return entries;
}

// Which certificate an https test server presents.
enum class Certificate {
  trusted,     // signed by the test CA, for the test names and loopback addresses
  untrusted,   // same names, signed by a CA nobody trusts
  wrong_host,  // signed by the test CA, but only for wrong-host.invalid
  none,        // plain http
};

struct ServerOptions {
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: any free port
  Certificate certificate = Certificate::trusted;
  nlohmann::json routes = nlohmann::json::object();  // see https_server.py for the format
};

// https_server.py in a child process. Requests are answered by the route table, which may be replaced at any time.
class TestServer {
 public:
  static std::expected<TestServer, std::string> start(const TestNet& net, ServerOptions options) {
    TestServer server(net, options);
    if (server.scratch_->path().empty()) return std::unexpected("cannot make a scratch directory");
    server.set_routes(options.routes);
    std::vector<std::string> argv = {"python3",  (net.support_dir / "https_server.py").string(),
                                     "--routes", server.routes_path().string(),
                                     "--log",    server.log_path().string(),
                                     "--bind",   options.bind,
                                     "--port",   std::to_string(options.port)};
    const char* stem = nullptr;
    switch (options.certificate) {
      case Certificate::trusted:
        stem = "server";
        break;
      case Certificate::untrusted:
        stem = "untrusted";
        break;
      case Certificate::wrong_host:
        stem = "wronghost";
        break;
      case Certificate::none:
        break;
    }
    if (stem) {
      argv.insert(argv.end(), {"--cert", (net.ca_dir / (std::string(stem) + ".pem")).string(), "--key",
                               (net.ca_dir / (std::string(stem) + ".key")).string()});
    }
    auto process = PortProcess::start(argv);
    if (!process) return std::unexpected(process.error());
    server.process_.emplace(std::move(*process));
    return server;
  }

  int port() const { return process_->port(); }

  // "https://HOST[:PORT]PATH" (the port left out when it is the scheme's default); HOST defaults to the bind address.
  std::string url(const std::string& path, const std::string& host = "") const {
    bool tls = certificate_ != Certificate::none;
    std::string name = host.empty() ? bind_ : host;
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    int default_port = tls ? 443 : 80;
    std::string port_part = port() == default_port ? "" : ":" + std::to_string(port());
    return std::string(tls ? "https" : "http") + "://" + name + port_part + path;
  }

  // Replaces the route table; the server reads it again before its next answer.
  void set_routes(const nlohmann::json& routes) const {
    auto temporary = routes_path();
    temporary += ".tmp";
    {
      std::ofstream out(temporary);
      out << routes.dump();
    }
    std::filesystem::rename(temporary, routes_path());
  }

  // Every request received so far: {"method", "path", "headers" (lower-case names), "tls", "body"?}.
  std::vector<nlohmann::json> requests() const { return read_json_lines(log_path()); }

  std::filesystem::path routes_path() const { return scratch_->path() / "routes.json"; }
  std::filesystem::path log_path() const { return scratch_->path() / "requests.jsonl"; }

 private:
  TestServer(const TestNet&, const ServerOptions& options)
      : scratch_(std::make_unique<ScratchDir>()), bind_(options.bind), certificate_(options.certificate) {}

  std::unique_ptr<ScratchDir> scratch_;
  std::string bind_;
  Certificate certificate_;
  std::optional<PortProcess> process_;
};

// connect_proxy.py in a child process on 127.0.0.1.
class TestProxy {
 public:
  // `credentials` ("user:password"): the proxy demands them (407 with a Basic challenge otherwise).
  static std::expected<TestProxy, std::string> start(const TestNet& net, const std::string& credentials = {}) {
    TestProxy proxy;
    if (proxy.scratch_->path().empty()) return std::unexpected("cannot make a scratch directory");
    std::vector<std::string> command = {"python3", (net.support_dir / "connect_proxy.py").string(), "--log",
                                        proxy.log_path().string()};
    if (!credentials.empty()) command.insert(command.end(), {"--credentials", credentials});
    auto process = PortProcess::start(command);
    if (!process) return std::unexpected(process.error());
    proxy.process_.emplace(std::move(*process));
    return proxy;
  }

  int port() const { return process_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Every request so far: {"method": "CONNECT", "target": "host:port"} or {"method": "GET", "target": "http://..."}.
  std::vector<nlohmann::json> requests() const { return read_json_lines(log_path()); }
  std::filesystem::path log_path() const { return scratch_->path() / "proxy.jsonl"; }

 private:
  TestProxy() : scratch_(std::make_unique<ScratchDir>()) {}
  std::unique_ptr<ScratchDir> scratch_;
  std::optional<PortProcess> process_;
};

}  // namespace ervo::testing
