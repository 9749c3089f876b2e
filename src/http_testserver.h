// Loopback servers for the tests of the HTTP client and the API operations:
// the scripted HTTPS server and the forward proxy of tools/testserver, and
// nghttpd for HTTP/2, each run as a child process of the test. Header only,
// included by the test files that need it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http.h"
#include "test_support.h"

namespace lumivar::testing {

inline std::string TestServerTool(const std::string& name) {
  return std::string(LUMIVAR_SOURCE_DIR) + "/tools/testserver/" + name;
}

// Starts argv with both outputs going to logPath.
inline pid_t SpawnChild(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

inline int RunChild(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = SpawnChild(argv, logPath);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The test certificates (see make_certs.sh), made once per test process.
inline const std::filesystem::path& CertDir() {
  static TempDir dir;
  static const bool made = [] {
    std::string log = dir.File("make_certs.log");
    return RunChild({"/bin/sh", TestServerTool("make_certs.sh"), dir.path().string()}, log) == 0;
  }();
  if (!made) throw std::runtime_error("making the test certificates failed");
  return dir.path();
}

inline std::string CertFile(const std::string& name) { return (CertDir() / name).string(); }

// A child process stopped and reaped at the end of the scope.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits for a server child to write its port file.
inline int WaitForPort(const std::string& portFile) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = ReadFile(portFile);
    if (!text.empty()) return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("test server did not start: " + portFile);
}

inline std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::string text = ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// tools/testserver/server.py on a loopback address; TLS with the named
// certificate of CertDir, or plain HTTP when cert is empty.
class TestServer {
 public:
  explicit TestServer(const std::string& cert = "server.pem", const std::string& key = "server.key",
                      const std::string& host = "127.0.0.1")
      : host_(host) {
    std::vector<std::string> argv = {LUMIVAR_PYTHON, TestServerTool("server.py"), "--dir",
                                     dir_.path().string(), "--host", host};
    if (!cert.empty()) {
      argv.insert(argv.end(), {"--cert", CertFile(cert), "--key", CertFile(key)});
    }
    child_ = Child(SpawnChild(argv, dir_.File("server.log")));
    port_ = WaitForPort(dir_.File("port"));
    tls_ = !cert.empty();
  }

  int port() const { return port_; }
  // The base URL under the name (default: the bound address), ending with "/".
  std::string Base(const std::string& name = "") const {
    std::string host = name.empty() ? (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_)
                                    : name;
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + "/";
  }
  void Script(const nlohmann::json& routes) const {
    dir_.Write("script.json.tmp", nlohmann::json{{"routes", routes}}.dump());
    std::filesystem::rename(dir_.File("script.json.tmp"), dir_.File("script.json"));
  }
  std::vector<nlohmann::json> Requests() const { return ReadJsonLines(dir_.File("requests.jsonl")); }
  int CountEvents(const std::string& kind) const {
    int count = 0;
    for (const auto& e : ReadJsonLines(dir_.File("events.jsonl"))) count += e["event"] == kind;
    return count;
  }

 private:
  TempDir dir_;
  std::string host_;
  Child child_;
  int port_ = 0;
  bool tls_ = true;
};

// tools/testserver/proxy.py, reaching each mapped name at 127.0.0.1.
class TestProxy {
 public:
  explicit TestProxy(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {LUMIVAR_PYTHON, TestServerTool("proxy.py"), "--dir",
                                     dir_.path().string()};
    for (const std::string& name : names) argv.insert(argv.end(), {"--map", name + "=127.0.0.1"});
    child_ = Child(SpawnChild(argv, dir_.File("proxy.log")));
    port_ = WaitForPort(dir_.File("port"));
  }
  int port() const { return port_; }
  std::vector<nlohmann::json> Requests() const { return ReadJsonLines(dir_.File("proxy.jsonl")); }

 private:
  TempDir dir_;
  Child child_;
  int port_ = 0;
};

// A free loopback TCP port (for servers that cannot report the one they got).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// nghttpd (HTTP/2 over TLS with ALPN) serving a folder: a file answers 200,
// anything else 404.
class Http2Server {
 public:
  explicit Http2Server(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, content] : files) dir_.Write("docroot/" + name, content);
    std::filesystem::create_directories(dir_.path() / "docroot");
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) Start();
  }
  bool available() const { return port_ != 0; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Start() {
    int port = FreePort();
    child_ = Child(SpawnChild({"/usr/sbin/nghttpd", "--address=127.0.0.1", "-d",
                               dir_.File("docroot"), std::to_string(port), CertFile("server.key"),
                               CertFile("server.pem")},
                              dir_.File("nghttpd.log")));
    for (int i = 0; i < 250; ++i) {
      if (Accepts(port)) {
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child_.Stop();
  }
  static bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  Child child_;
  int port_ = 0;
};

// tools/testserver/h2server.py: HTTP/2 only, every request answered with
// code and body.
class FixedHttp2Server {
 public:
  FixedHttp2Server(int code, const std::string& body) {
    child_ = Child(SpawnChild({LUMIVAR_PYTHON, TestServerTool("h2server.py"), "--dir",
                               dir_.path().string(), "--cert", CertFile("server.pem"), "--key",
                               CertFile("server.key"), "--status", std::to_string(code), "--body",
                               body},
                              dir_.File("h2server.log")));
    port_ = WaitForPort(dir_.File("port"));
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  size_t RequestCount() const { return ReadJsonLines(dir_.File("requests.jsonl")).size(); }

 private:
  TempDir dir_;
  Child child_;
  int port_ = 0;
};

// The values of header name (any letter case) in a recorded request.
inline std::vector<std::string> HeaderValues(const nlohmann::json& request, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& header : request["headers"]) {
    std::string got = header[0];
    if (got.size() == name.size() &&
        std::equal(got.begin(), got.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      values.push_back(header[1]);
    }
  }
  return values;
}

inline std::string BodyOf(const nlohmann::json& request) {
  std::string hex = request["body_hex"];
  std::string body;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return body;
}

// Sets an environment variable for the scope; the transport reads the
// environment afresh at the start and the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
    ResetHttpTransportForTesting();
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    ResetHttpTransportForTesting();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Clears the proxy variables and trusts the test CA for the scope.
class HttpTestEnvironment {
 public:
  HttpTestEnvironment() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"}) {
      ::unsetenv(name);
    }
    ::setenv("SSL_CERT_FILE", CertFile("ca.pem").c_str(), 1);
    ResetHttpTransportForTesting();
  }
  ~HttpTestEnvironment() {
    ::unsetenv("SSL_CERT_FILE");
    ResetHttpTransportForTesting();
  }
};

}  // namespace lumivar::testing
