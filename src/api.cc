/*
 * Checks two endpoints named in the process-wide config and ends the process through the logger's
 * Fatal when either fails. CheckTreskConnection sends a GET for ApiUrl + "ping" with identity
 * headers through the shared HTTP client and accepts only the status kStatusOK. CheckLogPort
 * builds host:port from LogUrl and LogPort, resolves it, and tries a non-blocking TCP connect to
 * each address in turn within LogTimeout seconds, closing every socket at once without sending.
 * AttemptDeadline splits the remaining time among the addresses still to try, and the first
 * failure is the one reported. On each failure a debug line with the detail comes before a fatal
 * line with a fixed message.
 */
#include "api.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "config.h"
#include "http.h"
#include "logging.h"

namespace lumivar {

namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApiFailure = "Unable to connect to the installation API";
constexpr std::string_view kCollectorFailure = "Unable to connect to the Log Collection service";

// A LogTimeout of 0 means this much.
constexpr std::chrono::seconds kDefaultLogTimeout{1};
// When a name yields several addresses, each attempt gets an equal share of
// what is left, but not less than this unless less is left.
constexpr nanoseconds kMinAttemptTime = std::chrono::seconds(2);

// ---- The reachability check -------------------------------------------------------

[[noreturn]] void ApiUnreachable() { GetLogger().Fatal(std::string(kApiFailure)); }

// ---- The log collector check -------------------------------------------------------

nanoseconds LogTimeout(int64_t seconds) {
  // Zero means one second. Negative values stay negative durations, and TouchTcp turns any of them
  // into an immediate timeout.
  if (seconds == 0) return kDefaultLogTimeout;
  constexpr int64_t kPerSecond = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Multiplying by 1e9 would overflow int64 above about 9.22e9 seconds, so such values saturate.
  // For example, INT64_MAX seconds gives nanoseconds(INT64_MAX), roughly 292 years.
  if (seconds > kMax / kPerSecond) return nanoseconds(kMax);
  // The negative side saturates at -kMax rather than the minimum, which is equally treated as no
  // time at all.
  if (seconds < -(kMax / kPerSecond)) return nanoseconds(-kMax);
  return nanoseconds(seconds * kPerSecond);
}

// The deadline now + timeout, kept inside the clock's range.
Clock::time_point DeadlineAfter(nanoseconds timeout) {
  Clock::time_point now = Clock::now();
  // now + timeout could overflow the time_point for a huge timeout, so the timeout is compared
  // with the headroom left and the deadline is capped at the clock's maximum.
  auto headroom = Clock::time_point::max() - now;
  if (timeout >= headroom) return Clock::time_point::max();
  return now + timeout;
}

std::string CollectorAddress(const Config& config) {
  // Any colon in LogUrl is taken as an IPv6 literal and the whole of it is bracketed: "::1" with
  // port "1514" gives "[::1]:1514", but "h:1" gives "[h:1]:1514", which later fails lookup.
  if (config.LogUrl.find(':') != std::string::npos) {
    return "[" + config.LogUrl + "]:" + config.LogPort;
  }
  return config.LogUrl + ":" + config.LogPort;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port"; brackets anywhere else are an error.
Result<HostPort> SplitAddress(const std::string& address) {
  auto fail = [&](std::string_view why) { return Err("address " + address + ": " + std::string(why)); };
  // The last colon separates the port, so a host holding colons is accepted only inside brackets.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort parts;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    // The closing bracket must sit right before the last colon. "[a]:b:c" reports too many colons,
    // while "[a]x:1" reports a missing port.
    if (close + 1 != colon) return fail(close + 1 < address.size() && address[close + 1] == ':'
                                            ? "too many colons in address"
                                            : "missing port in address");
    parts.host = address.substr(1, close - 1);
  } else {
    parts.host = address.substr(0, colon);
    // An unbracketed host containing a colon cannot be told apart from its port.
    if (parts.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  parts.port = address.substr(colon + 1);
  // Example: "[a[b]:1" passes the bracket checks with host "a[b", and is rejected here.
  if (parts.host.find_first_of("[]") != std::string::npos ||
      parts.port.find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return parts;
}

// Owns getaddrinfo's list, so every return path in TouchTcp frees it.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

std::string NumericAddress(const addrinfo* ai) {
  // The buffers are zeroed because getnameinfo's result is not checked; if it fails, the text
  // falls back to empty host and port.
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof(host), port, sizeof(port),
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string text(host);
  if (ai->ai_family == AF_INET6) text = "[" + text + "]";
  return text + ":" + port;
}

Result<> Resolve(const HostPort& target, AddrInfoList& out) {
  std::string port = target.port.empty() ? "0" : target.port;
  // Only all-digit ports are range-checked here; names go to getaddrinfo as service names.
  // Checking the length first keeps stoi from overflowing on long digit strings. For example,
  // "99999" has 5 digits and 99999 > 65535, so it is an invalid port.
  bool numeric = std::all_of(port.begin(), port.end(), ::isdigit);
  if (numeric && (port.size() > 5 || std::stoi(port) > 65535)) {
    return Err("dial tcp: address " + target.port + ": invalid port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // With an empty host, a null node and no AI_PASSIVE make getaddrinfo return loopback addresses.
  const char* host = target.host.empty() ? nullptr : target.host.c_str();
  int rc = getaddrinfo(host, port.c_str(), &hints, &out.head);
  if (rc == 0) return {};
  if (rc == EAI_SERVICE) return Err("dial tcp: lookup tcp/" + target.port + ": unknown port");
  // EAI_NONAME and EAI_NODATA share one message; other codes use gai_strerror's text.
  std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
  return Err("dial tcp: lookup " + target.host + ": " + why);
}

// The end of one attempt when attemptsLeft addresses remain: an equal share
// of the time left, at least kMinAttemptTime, never past deadline.
Clock::time_point AttemptDeadline(Clock::time_point deadline, int attemptsLeft) {
  Clock::time_point now = Clock::now();
  nanoseconds left = deadline - now;
  // attemptsLeft must be at least 1, which TouchTcp ensures by counting the list. With 9 s left
  // and 3 addresses, each attempt gets 3 s. With 3 s left and 3 addresses, 1 s is raised to 2 s.
  // With 1.5 s left, the attempt ends at the deadline.
  nanoseconds share = std::max(left / attemptsLeft, kMinAttemptTime);
  return share >= left ? deadline : now + share;
}

// Waits for a non-blocking connect on fd to finish before until.
Result<> AwaitConnect(int fd, Clock::time_point until) {
  for (;;) {
    // Rounding up means a remainder under a millisecond still waits 1 ms. poll takes an int, so
    // each wait is capped at 2^30 ms and the loop repeats.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Err("i/o timeout");
    pollfd waiter{fd, POLLOUT, 0};
    int ready = poll(&waiter, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Err(std::string("poll: ") + std::strerror(errno));
    // A poll timeout loops back, so the deadline check at the top produces the "i/o timeout"
    // error.
    if (ready == 0) continue;  // the loop's head decides whether time is up
    int error = 0;
    socklen_t length = sizeof(error);
    // Writability only says the connect finished; SO_ERROR holds whether it succeeded.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return Err(std::string("connect: ") + std::strerror(error));
    return {};
  }
}

// Opens a TCP connection to ai before until and closes it at once, sending
// nothing.
Result<> TouchAddress(const addrinfo* ai, Clock::time_point until) {
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Err(std::string("socket: ") + std::strerror(errno));
  Result<> outcome;
  // An immediate success leaves outcome holding success, EINPROGRESS means waiting for completion,
  // and any other errno fails at once.
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    outcome = errno == EINPROGRESS ? AwaitConnect(fd, until)
                                   : Err(std::string("connect: ") + std::strerror(errno));
  }
  close(fd);
  if (!outcome) return Err("dial tcp " + NumericAddress(ai) + ": " + outcome.error());
  return {};
}

// Connects to address ("host:port") within timeout, trying every address
// the name yields; the first failure is the one reported.
Result<> TouchTcp(const std::string& address, nanoseconds timeout) {
  Clock::time_point deadline = DeadlineAfter(timeout);
  if (timeout.count() <= 0) return Err("dial tcp " + address + ": i/o timeout");
  auto target = SplitAddress(address);
  if (!target) return Err("dial tcp: " + target.error());
  AddrInfoList addresses;
  if (auto resolved = Resolve(*target, addresses); !resolved) return resolved;
  int count = 0;
  // The number of addresses still to try drives each attempt's share; the loop decrements count
  // once per attempt.
  for (const addrinfo* ai = addresses.head; ai; ai = ai->ai_next) ++count;
  std::optional<std::string> firstError;
  for (const addrinfo* ai = addresses.head; ai; ai = ai->ai_next, --count) {
    if (Clock::now() >= deadline) {
      // Once the deadline has passed, the earliest failure is reported, or if there is none yet, a
      // timeout naming the next address.
      return Err(firstError.value_or("dial tcp " + NumericAddress(ai) + ": i/o timeout"));
    }
    auto attempt = TouchAddress(ai, AttemptDeadline(deadline, count));
    if (attempt) return {};
    if (!firstError) firstError = attempt.error();
  }
  // This fallback is reached without firstError only when the resolved list is empty.
  return Err(firstError.value_or("dial tcp " + address + ": no suitable address found"));
}

}  // namespace

void CheckTreskConnection() {
  const Config& config = GetConfig();
  // The path is appended as is, so ApiUrl needs its trailing '/'; a base of "…/ostrel" yields
  // "/ostrelping".
  auto request = NewRequest(Method::kGet, config.ApiUrl + "ping");
  if (!request) {
    Debugf("Unable to build the request to the installation API: %s", request.error());
    ApiUnreachable();
  }
  AddIdentityHeaders(*request, config.Environment, config.ApiToken, kScopeRead);
  // Only the response status is used below.
  auto response = SharedHttpClient().Do(*request, /*keepBody=*/false);
  if (!response) {
    Debugf("Unable to connect to the installation API: %s", response.error());
    ApiUnreachable();
  }
  // The status is logged exactly as the client reports it, reason phrase included.
  if (response->status != kStatusOK) {
    Debugf("Unable to connect to the installation API: %s", response->status);
    ApiUnreachable();
  }
}

void CheckLogPort() {
  const Config& config = GetConfig();
  // Address and timeout come from the config on every call, so changes to it between calls take
  // effect.
  auto connected = TouchTcp(CollectorAddress(config), LogTimeout(config.LogTimeout));
  if (!connected) {
    Debugf("Unable to connect to the Log Collection service: %s", connected.error());
    GetLogger().Fatal(std::string(kCollectorFailure));
  }
}

}  // namespace lumivar
