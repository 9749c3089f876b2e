// The HTTPS client of the management API (libcurl underneath), and the
// conventions every request to that API follows.
//
// One transport per process holds the connection pool, the DNS cache and the
// TLS session cache, so every request of a run to the same server reuses one
// connection. Clients are light objects with a time limit that send through
// that transport. The redirect loop, the proxy choice, the status text and
// gzip decoding are done here rather than by libcurl, so their rules are ours.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace lumivar {

// ---- Limits ----------------------------------------------------------------

inline constexpr std::chrono::milliseconds kSharedClientTimeLimit{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kAddGroupsTimeLimit{std::chrono::seconds(60)};
// Covers the TCP connect, a proxy's CONNECT and the TLS handshake together.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{std::chrono::seconds(30)};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kIdleConnectionLimit{90};
inline constexpr int kMaxRedirects = 10;
// Bounds on what a response may make us hold in memory.
inline constexpr size_t kMaxResponseBody = size_t{16} << 20;
inline constexpr size_t kMaxDecodedBody = size_t{64} << 20;

inline constexpr std::string_view kUserAgent = "lumivar/" LUMIVAR_VERSION;

// ---- Requests and responses ---------------------------------------------------

enum class Method { kGet, kPost, kPatch };

// "GET", "POST", "PATCH".
std::string_view MethodName(Method method);

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct HttpRequest {
  Method method = Method::kGet;
  std::string url;
  std::optional<std::string> body;  // absent: no body, no Content-Length
  std::vector<Header> headers;

  // Sets name to value, replacing any earlier value of the same name.
  void SetHeader(std::string name, std::string value);
};

struct HttpResponse {
  int code = 0;
  // "200 OK" as the server wrote it over HTTP/1.x; code and standard reason
  // phrase over HTTP/2.
  std::string status;
  bool http2 = false;
  std::vector<Header> headers;
  std::string body;  // as received, before any content decoding

  // The value of the first header called name (any letter case), or empty.
  std::string HeaderValue(std::string_view name) const;
  // The body after gzip decoding when the response is gzip-encoded.
  Result<std::string> ReadBody() const;
};

// Checks that url parses as an absolute URL and makes the request. The error
// reads parse "URL": cause.
Result<HttpRequest> NewRequest(Method method, const std::string& url,
                               std::optional<std::string> body = std::nullopt);

// A client: the time limit of one exchange (every redirect included) over
// the process's transport.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {}

  // Sends request, following redirects. Transport errors read
  // Get "URL": cause. With keepBody false the body is discarded as it
  // arrives. Any status is returned as a response; judging it is the
  // caller's part.
  Result<HttpResponse> Do(const HttpRequest& request, bool keepBody = true) const;

 private:
  std::chrono::milliseconds timeLimit_;
};

// Creates the shared client with its 60-second limit, and the transport.
// Called once by main before the command line is read.
void CreateSharedHttpClient();
// The shared client; created on first use if main has not done it.
const HttpClient& SharedHttpClient();

// ---- Management API conventions --------------------------------------------

inline constexpr std::string_view kStatusOK = "200 OK";
inline constexpr std::string_view kScopeRead = "ostrel.read";
inline constexpr std::string_view kScopeWrite = "ostrel.write";
inline constexpr std::string_view kDevEnvironment = "dev";
inline constexpr std::string_view kJsonContentType = "application/json";

// "dev" exactly: X-Consumer-Custom-Id and X-Consumer-Groups with scope.
// Anything else: Authorization with the bare token.
void AddIdentityHeaders(HttpRequest& request, std::string_view environment,
                        std::string_view token, std::string_view scope);

// segment percent-encoded everywhere outside A-Z a-z 0-9 - . _ ~, so that it
// stays one path segment whatever it holds.
std::string PathSegment(std::string_view segment);

// ---- Pieces with rules of their own (exposed for their tests) ----------------

// The standard reason phrase of code, or empty for an unknown code.
std::string_view ReasonPhrase(int code);

struct StatusLine {
  int code = 0;
  std::string status;
  bool http2 = false;
};
// Parses a response's status line (line end included or not). HTTP/1.x: the
// text after the version and its spaces, byte for byte. HTTP/2 and later:
// code, space, standard phrase. An error for a line that does not parse.
Result<StatusLine> ParseStatusLine(std::string_view line);

// The proxy variables, read from the environment.
struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  static ProxyEnvironment FromEnvironment();
};

// The proxy URL for a request to url as libcurl takes it ("" = direct), or
// an error for a proxy value that cannot be used.
Result<std::string> ProxyFor(const ProxyEnvironment& env, const std::string& url);

// Whether Authorization may travel to url on a redirect from the request
// that began at first: same host and port, or a subdomain of its host.
bool SameOrSubdomainOf(const std::string& first, const std::string& url);

// ---- Test seams ------------------------------------------------------------

// While alive, every client uses limit instead of its own time limit.
class ScopedHttpTimeLimit {
 public:
  explicit ScopedHttpTimeLimit(std::chrono::milliseconds limit);
  ~ScopedHttpTimeLimit();
  ScopedHttpTimeLimit(const ScopedHttpTimeLimit&) = delete;
  ScopedHttpTimeLimit& operator=(const ScopedHttpTimeLimit&) = delete;

 private:
  std::optional<std::chrono::milliseconds> previous_;
};

// Closes every pooled connection, forgets cached TLS sessions and makes the
// next request read the environment again, as a fresh process would.
void ResetHttpTransportForTesting();

}  // namespace lumivar
