/*
 * Tests the two endpoint checks against local servers: a scripted HTTP test server and an HTTP/2
 * server for CheckTreskConnection, and raw loopback TCP listeners for CheckLogPort. Each test sets
 * fields of the process-wide config, which ConfigRestorer saves and restores. Each check runs
 * through ExitStatusOf, which turns a FatalExit into its status so the fatal path can be observed
 * while the test process keeps running. CaptureLog collects the logged lines, which are compared
 * with the exact debug and fatal texts.
 */
#include "api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "config.h"
#include "logging.h"
#include "http_testserver.h"

namespace lumivar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::CaptureLog;
using testing::FatalExit;
using testing::HeaderValues;
using testing::HttpTestEnvironment;
using testing::TestServer;

// Its value is looked for as the Authorization header.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Runs check; the exit status when it ended the process, else nothing.
std::optional<int> ExitStatusOf(const std::function<void()>& check) {
  // A fatal log shows up here as a FatalExit carrying the exit status; any other exception
  // propagates.
  try {
    check();
  } catch (const FatalExit& exit) {
    return exit.status;
  }
  return std::nullopt;
}

// Keeps the process-wide run configuration as it was around each test.
class ConfigRestorer {
 public:
  // Copies the whole config at construction and writes it back on destruction, so a test's changes
  // do not reach other tests even when an assertion returns early.
  ConfigRestorer() : saved_(GetConfig()) {}
  ~ConfigRestorer() { GetConfig() = saved_; }

 private:
  Config saved_;
};

// ---- CheckTreskConnection -----------------------------------------------------------

class CheckTreskConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "ostrel/" prefix makes the ping target "/ostrel/ping", which the scripts below answer.
    GetConfig().ApiUrl = server_.Base() + "ostrel/";
    GetConfig().Environment = "production";
    GetConfig().ApiToken = kToken;
  }

  // Members are destroyed in reverse order, so the config is restored last, after the log capture
  // and the server are gone.
  ConfigRestorer restore_;
  HttpTestEnvironment environment_;
  TestServer server_;
  CaptureLog log_;
};

TEST_F(CheckTreskConnectionTest, SendsTheIdentityHeadersOfTheEnvironment) {
  struct Case {
    std::string environment;
    bool dev;
  };
  // Only exact lowercase "dev" counts as development. Other spellings and the empty string are
  // treated like production.
  const Case cases[] = {{"dev", true}, {"DEV", false}, {"Dev", false}, {"", false},
                        {"production", false}};
  server_.Script({{"/ostrel/ping", {{"status_line", "HTTP/1.1 200 OK"}}}});
  for (const Case& c : cases) {
    GetConfig().Environment = c.environment;
    // This assertion stops the case because back() below needs a recorded request.
    ASSERT_EQ(ExitStatusOf(CheckTreskConnection), std::nullopt) << log_.text();
    nlohmann::json ping = server_.Requests().back();
    SCOPED_TRACE("environment '" + c.environment + "'");
    EXPECT_EQ(ping["method"], "GET");
    EXPECT_EQ(ping["target"], "/ostrel/ping");
    std::vector<std::string> none;
    // HeaderValues lists every value of a header, so a duplicate would fail the comparison. dev
    // sends the consumer id and group and no Authorization; other environments send only the
    // token.
    EXPECT_EQ(HeaderValues(ping, "X-Consumer-Custom-Id"), c.dev ? std::vector<std::string>{"1-1"} : none);
    EXPECT_EQ(HeaderValues(ping, "X-Consumer-Groups"),
              c.dev ? std::vector<std::string>{"ostrel.read"} : none);
    EXPECT_EQ(HeaderValues(ping, "Authorization"), c.dev ? none : std::vector<std::string>{kToken});
    // A GET with no body carries neither content headers nor Accept.
    EXPECT_THAT(HeaderValues(ping, "Content-Type"), IsEmpty());
    EXPECT_THAT(HeaderValues(ping, "Content-Length"), IsEmpty());
    EXPECT_THAT(HeaderValues(ping, "Accept"), IsEmpty());
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(CheckTreskConnectionTest, PassesOnlyOnTheStatusText200OK) {
  struct Case {
    nlohmann::json response;
    std::string debug;  // empty: the check passes
  };
  // A 302 passes because the client follows it to "/elsewhere", which answers 200 OK. A body, even
  // a corrupt gzip one, changes nothing. "200 Okay", a bare "200", a trailing space and other 2xx
  // codes all fail.
  const Case cases[] = {
      {{{"status_line", "HTTP/1.1 200 OK"}}, ""},
      {{{"status_line", "HTTP/1.1 200 OK"}, {"body", "anything at all"}}, ""},
      {{{"status_line", "HTTP/1.1 200 OK"}, {"corrupt_gzip", true}}, ""},
      {{{"status_line", "HTTP/1.1 302 Found"}, {"location", "/elsewhere"}}, ""},
      {{{"status_line", "HTTP/1.1 200 Okay"}}, "200 Okay"},
      {{{"status_line", "HTTP/1.1 200"}}, "200"},
      {{{"status_line", "HTTP/1.1 200 OK "}}, "200 OK "},
      {{{"status_line", "HTTP/1.1 204 No Content"}}, "204 No Content"},
      {{{"status_line", "HTTP/1.1 201 Created"}}, "201 Created"},
      {{{"status_line", "HTTP/1.1 304 Not Modified"}}, "304 Not Modified"},
      {{{"status_line", "HTTP/1.1 503 Service Unavailable"}}, "503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    server_.Script({{"/ostrel/ping", c.response},
                    {"/elsewhere", {{"status_line", "HTTP/1.1 200 OK"}}}});
    // A fresh capture per case, so each case's text starts empty.
    CaptureLog log;
    auto status = ExitStatusOf(CheckTreskConnection);
    SCOPED_TRACE(c.response.dump());
    if (c.debug.empty()) {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_EQ(log.text(), "");
    } else {
      // The fatal path exits with status 1.
      EXPECT_EQ(status, 1);
      EXPECT_EQ(log.text(), "[debug] Unable to connect to the installation API: " + c.debug +
                                "\n[fatal] Unable to connect to the installation API\n");
    }
  }
}

TEST_F(CheckTreskConnectionTest, ABaseUrlWithoutItsSlashGluesThePath) {
  // Without the trailing slash, "ping" is glued onto the last path segment.
  GetConfig().ApiUrl = server_.Base() + "ostrel";
  server_.Script({{"/ostrelping", {{"status_line", "HTTP/1.1 404 Not Found"}}}});
  EXPECT_EQ(ExitStatusOf(CheckTreskConnection), 1);
  EXPECT_EQ(server_.Requests().back()["target"], "/ostrelping");
  EXPECT_THAT(log_.text(), HasSubstr("installation API: 404 Not Found\n"));
}

TEST_F(CheckTreskConnectionTest, TransportFailuresEndTheProcessWithTheirText) {
  struct Case {
    std::string name;
    nlohmann::json response;
  };
  // The cases are a dropped connection, a four-digit status code, and a reply delayed 3 s against
  // a 500 ms limit.
  const Case cases[] = {
      {"dropped", {{"drop", true}}},
      {"malformed", {{"status_line", "HTTP/1.1 2000 OK"}}},
      {"slow", {{"delay", 3}}},
  };
  // Limits the HTTP client to 500 ms while this object lives, so the delayed reply fails as a
  // timeout.
  ScopedHttpTimeLimit shortLimit(std::chrono::milliseconds(500));
  for (const Case& c : cases) {
    server_.Script({{"/ostrel/ping", c.response}});
    CaptureLog log;
    EXPECT_EQ(ExitStatusOf(CheckTreskConnection), 1) << c.name;
    // Transport errors are prefixed with the method and the quoted URL before their cause.
    EXPECT_THAT(log.text(), StartsWith("[debug] Unable to connect to the installation API: Get \"" +
                                       server_.Base() + "ostrel/ping\": "))
        << c.name;
    EXPECT_THAT(log.text(), ::testing::EndsWith("\n[fatal] Unable to connect to the installation API\n"));
  }
}

TEST_F(CheckTreskConnectionTest, AnUnbuildableRequestIsReportedAsSuch) {
  // Port 99999 is out of range, so building the request fails before any connection.
  GetConfig().ApiUrl = "https://api.example:99999/";
  EXPECT_EQ(ExitStatusOf(CheckTreskConnection), 1);
  EXPECT_THAT(log_.text(), StartsWith("[debug] Unable to build the request to the installation API: "
                                      "parse \"https://api.example:99999/ping\": "));
  EXPECT_THAT(log_.text(), ::testing::EndsWith("\n[fatal] Unable to connect to the installation API\n"));
}

TEST_F(CheckTreskConnectionTest, WithoutDebugOnlyTheFatalLineIsWritten) {
  // At info level the debug line is dropped and only the fatal line remains.
  CaptureLog info(lumivar::kInfo);
  server_.Script({{"/ostrel/ping", {{"status_line", "HTTP/1.1 500 Internal Server Error"}}}});
  EXPECT_EQ(ExitStatusOf(CheckTreskConnection), 1);
  EXPECT_EQ(info.text(), "[fatal] Unable to connect to the installation API\n");
}

TEST(CheckTreskConnectionCertificates, FailInEveryEnvironment) {
  ConfigRestorer restore;
  HttpTestEnvironment environment;
  // A self-signed certificate or one for another host is refused in every environment, "dev"
  // included, before any request reaches the server; hence no requests are recorded.
  for (const std::string cert : {"selfsigned", "wronghost"}) {
    TestServer server(cert + ".pem", cert + ".key");
    // "*" answers every path.
    server.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}}}});
    for (const std::string env : {"dev", "production", ""}) {
      GetConfig().ApiUrl = server.Base();
      GetConfig().Environment = env;
      GetConfig().ApiToken = kToken;
      CaptureLog log;
      EXPECT_EQ(ExitStatusOf(CheckTreskConnection), 1) << cert << " in '" << env << "'";
      EXPECT_THAT(log.text(), StartsWith("[debug] Unable to connect to the installation API: Get \"" +
                                         server.Base() + "ping\": "));
      EXPECT_THAT(server.Requests(), IsEmpty());
    }
  }
}

TEST(CheckTreskConnectionHttp2, PassesOnCode200) {
  ConfigRestorer restore;
  HttpTestEnvironment environment;
  testing::Http2Server server({std::pair<std::string, std::string>("ping", "")});
  // The HTTP/2 server depends on the external nghttpd program; the test fails rather than skips
  // when it is absent.
  ASSERT_TRUE(server.available()) << "nghttpd did not start";
  GetConfig().ApiUrl = server.Base();
  GetConfig().Environment = "dev";
  CaptureLog log;
  EXPECT_EQ(ExitStatusOf(CheckTreskConnection), std::nullopt) << log.text();
  GetConfig().ApiUrl = server.Base() + "nothing/";
  // A path the HTTP/2 server does not serve answers 404, which ends the check.
  EXPECT_EQ(ExitStatusOf(CheckTreskConnection), 1);
  EXPECT_THAT(log.text(), HasSubstr("[debug] Unable to connect to the installation API: 404 Not Found\n"));
}

// ---- CheckLogPort ----------------------------------------------------------------------

// A TCP listener on a loopback address; Accept returns what the peer sent.
class Listener {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back. The
  // socket is non-blocking, so accept returns at once when no connection is pending.
  explicit Listener(int family, int backlog = 8) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*v4);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(*v6);
    }
    // ok() reports whether bind and listen succeeded; the port is read either way.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, backlog) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() { Close(); }
  // Close may be called early, after which the destructor does nothing more. port() still returns
  // the old number, which the failure test connects to expecting a refusal.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::string port() const { return std::to_string(port_); }
  // The bytes a connection already made and closed had sent.
  std::optional<std::string> AcceptAndRead() {
    // With nothing pending, the non-blocking accept fails and the result is nullopt, which shows
    // that no connection was made. recv then reads until the peer's close.
    int peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return std::nullopt;
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(peer, buffer, sizeof(buffer), 0)) > 0) got.append(buffer, n);
    ::close(peer);
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

class CheckLogPortTest : public ::testing::Test {
 protected:
  ConfigRestorer restore_;
  CaptureLog log_;

  // Sets the three fields CheckLogPort reads, then runs it; nullopt means the check passed.
  std::optional<int> Check(const std::string& url, const std::string& port, int64_t timeout) {
    GetConfig().LogUrl = url;
    GetConfig().LogPort = port;
    GetConfig().LogTimeout = timeout;
    return ExitStatusOf(CheckLogPort);
  }
};

TEST_F(CheckLogPortTest, OpensAndClosesOneConnectionWithoutData) {
  Listener v4(AF_INET);
  Listener v6(AF_INET6);
  ASSERT_TRUE(v4.ok());
  struct Case {
    std::string url;
    Listener* listener;
    int64_t timeout;
  };
  // "localhost" with timeout 0 covers name resolution and the one-second default. If the name
  // yields ::1 first, that attempt fails on the IPv4-only port and the next address is tried.
  std::vector<Case> cases = {{"127.0.0.1", &v4, 5}, {"localhost", &v4, 0}, {"127.0.0.1", &v4, 0}};
  // The IPv6 case runs only where loopback IPv6 can be bound.
  if (v6.ok()) cases.push_back({"::1", &v6, 1});
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.url, c.listener->port(), c.timeout), std::nullopt) << c.url << log_.text();
    // An empty string rather than nullopt: a connection was made and closed having sent nothing.
    EXPECT_EQ(c.listener->AcceptAndRead(), std::string()) << c.url;
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(CheckLogPortTest, FailuresWriteTheDebugAndFatalLines) {
  Listener open(AF_INET);
  // The port is taken and then released, so connecting there is refused.
  Listener closed(AF_INET);
  closed.Close();
  struct Case {
    std::string url, port;
    int64_t timeout;
    std::string detail;  // what the debug line holds after the colon
  };
  // The cases are: a refused connection; timeouts of -1 and INT64_MIN, which fail before
  // resolving; "[::1]", bracketed again into "[[::1]]:port", which fails the address split; a
  // LogUrl carrying a port, bracketed whole, which fails lookup; a port above 65535; and an
  // unknown service name.
  const Case cases[] = {
      {"127.0.0.1", closed.port(), 5, "dial tcp 127.0.0.1:" + closed.port() + ": connect: "},
      {"127.0.0.1", open.port(), -1, "dial tcp 127.0.0.1:" + open.port() + ": i/o timeout"},
      {"127.0.0.1", open.port(), INT64_MIN, "dial tcp 127.0.0.1:" + open.port() + ": i/o timeout"},
      {"[::1]", open.port(), 5, "dial tcp: address [[::1]]:" + open.port() + ": "},
      {"127.0.0.1:" + open.port(), open.port(), 5, "dial tcp: lookup 127.0.0.1:" + open.port() + ": "},
      {"127.0.0.1", "99999", 5, "dial tcp: address 99999: invalid port"},
      {"127.0.0.1", "no-such-service-name", 5, "dial tcp: lookup tcp/no-such-service-name"},
  };
  for (const Case& c : cases) {
    CaptureLog log;
    SCOPED_TRACE(c.url + " " + c.port + " " + std::to_string(c.timeout));
    EXPECT_EQ(Check(c.url, c.port, c.timeout), 1);
    EXPECT_THAT(log.text(), StartsWith("[debug] Unable to connect to the Log Collection service: " +
                                       c.detail));
    EXPECT_THAT(log.text(),
                ::testing::EndsWith("\n[fatal] Unable to connect to the Log Collection service\n"));
  }
  // None of the cases reached open's listener: its timeouts fail before any connect.
  EXPECT_EQ(open.AcceptAndRead(), std::nullopt) << "no failing case may have connected";
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect neither succeeds nor fails until its time is up.
TEST_F(CheckLogPortTest, AConnectThatHangsEndsWhenItsTimeIsUp) {
  Listener full(AF_INET, 0);
  ASSERT_TRUE(full.ok());
  std::vector<int> held;
  // Three non-blocking connects that are never completed are kept open to fill the zero-length
  // accept queue.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(full.port())));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    held.push_back(fd);
  }
  for (int64_t timeout : {1, 0}) {  // 0 stands for one second, not for no limit
    CaptureLog log;
    EXPECT_EQ(Check("127.0.0.1", full.port(), timeout), 1) << timeout;
    EXPECT_EQ(log.text(), "[debug] Unable to connect to the Log Collection service: dial tcp 127.0.0.1:" +
                              full.port() + ": i/o timeout\n[fatal] Unable to connect to the Log "
                              "Collection service\n");
  }
  for (int fd : held) ::close(fd);
}

TEST_F(CheckLogPortTest, AHugeTimeoutStillConnects) {
  Listener v4(AF_INET);
  // INT64_MAX seconds saturates in LogTimeout, and DeadlineAfter caps the deadline at the clock's
  // maximum, so the connect proceeds as usual.
  EXPECT_EQ(Check("127.0.0.1", v4.port(), INT64_MAX), std::nullopt) << log_.text();
}

}  // namespace
}  // namespace lumivar
