/*
 * Provides a small HTTP client on top of libcurl. HttpClient::Do runs one hop at a time against an
 * overall deadline, and each hop works in the same order: check the scheme, pick a proxy from the
 * environment through ProxyFor, drop Authorization for foreign hosts, then let SendHop configure
 * the single shared easy handle and collect the status, headers and body through callbacks into an
 * Exchange. Redirects are followed here, not by libcurl, up to kMaxRedirects, with 301–303 turned
 * into GET. Around that sit helpers for URL and address parsing, no_proxy matching, status-line
 * parsing, header validation and gzip decoding that ReadBody applies on demand.
 */
#include "http.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "curl_api.h"

namespace lumivar {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Lowers byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower as
// negative values.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Returns an empty view when text holds only blanks; e.g. "  a b \r\n" gives "a b".
std::string_view Trim(std::string_view text, std::string_view blanks = " \t\r\n") {
  size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

// An unset variable and an empty one both give "", so callers cannot tell them apart.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The first of the two variables that is set and not empty.
std::string GetenvAny(const char* upper, const char* lower) {
  // If HTTPS_PROXY is set but empty and https_proxy has a value, the lower-case value is used.
  std::string value = Getenv(upper);
  return value.empty() ? Getenv(lower) : value;
}

// ---- URL pieces ------------------------------------------------------------

struct UrlHandle {
  // Each UrlHandle owns the CURLU made by curl_url and frees it when the scope ends; it is used
  // only as a local.
  CURLU* handle = Curl().url();
  ~UrlHandle() { Curl().url_cleanup(handle); }
};

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // the scheme's default when the URL names none
};

// Copies the text libcurl allocated into a std::string and then releases the original with
// curl_free; a failure carries libcurl's own message.
Result<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  CURLUcode rc = Curl().url_get(url, part, &text, flags);
  if (rc != CURLUE_OK) return Err(Curl().url_strerror(rc));
  std::string out(text);
  Curl().free(text);
  return out;
}

// CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the caller decides which schemes are
// acceptable.
Result<UrlParts> ParseUrl(const std::string& url) {
  UrlHandle parsed;
  CURLUcode rc = Curl().url_set(parsed.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(Curl().url_strerror(rc));
  auto scheme = UrlPart(parsed.handle, CURLUPART_SCHEME, 0);
  auto host = UrlPart(parsed.handle, CURLUPART_HOST, 0);
  // With CURLU_DEFAULT_PORT an https URL without a port yields "443"; a failed port lookup leaves
  // the port empty instead of failing the parse.
  auto port = UrlPart(parsed.handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return Err(!scheme ? scheme.error() : host.error());
  UrlParts parts{Lower(*scheme), Lower(*host), port ? *port : std::string()};
  // libcurl returns an IPv6 host in brackets; "[::1]" becomes "::1" so that ParseIp can read it.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

// The scheme before the first ":" when it has a scheme's form, else empty.
std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return Lower(scheme);
}

// ---- Addresses ---------------------------------------------------------------

// An address as 16 bytes; IPv4 is held in its IPv4-mapped form.
struct IpAddress {
  // IPv4 sits in bytes 12–15 behind the 0xff 0xff pair at bytes 10 and 11, matching the text form
  // ::ffff:a.b.c.d.
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IpAddress> ParseIp(const std::string& text) {
  IpAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &v6, 16);
  static constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
  return ip;
}

bool IsLoopback(const IpAddress& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

// Compares the first bits bits from byte offset, most significant bit first; e.g. offset 12 and
// bits 12 check all of byte 12 and the top four bits of byte 13.
bool PrefixMatches(const IpAddress& a, const IpAddress& b, int offset, int bits) {
  for (int i = 0; i < bits; ++i) {
    int index = offset + i / 8;
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[index] & mask) != (b.bytes[index] & mask)) return false;
  }
  return true;
}

// Whether entry is a CIDR range; if so, whether host lies inside it.
std::optional<bool> CidrContains(const std::string& entry, const std::optional<IpAddress>& host) {
  size_t slash = entry.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto net = ParseIp(entry.substr(0, slash));
  std::string bitsText = entry.substr(slash + 1);
  if (!net || bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), ::isdigit)) {
    return std::nullopt;
  }
  int bits = std::stoi(bitsText);
  if (bits > (net->v4 ? 32 : 128)) return std::nullopt;
  if (!host || host->v4 != net->v4) return false;
  return PrefixMatches(*net, *host, net->v4 ? 12 : 0, bits);
}

// Splits "host:port" or "[v6]:port"; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& text) {
  // "[::1]:8080" splits into "::1" and "8080"; a bracketed host with no port gives nullopt.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    return std::pair(text.substr(1, close - 1), text.substr(close + 2));
  }
  size_t colon = text.find(':');
  // More than one colon means a bare IPv6 address, which has no port part, so it is not split.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    return std::nullopt;
  }
  return std::pair(text.substr(0, colon), text.substr(colon + 1));
}

// An entry is tried as a CIDR range first, then as a single address with an optional port, and
// only then as a host name suffix.
bool NoProxyEntryMatches(const std::string& entry, const std::string& host,
                         const std::string& port) {
  auto hostIp = ParseIp(host);
  if (auto inside = CidrContains(entry, hostIp)) return *inside;
  std::string entryHost = entry;
  std::string entryPort;
  if (auto split = SplitHostPort(entry)) std::tie(entryHost, entryPort) = *split;
  bool portMatches = entryPort.empty() || entryPort == port;
  if (auto entryIp = ParseIp(entryHost)) {
    // An address entry matches only the same address, never a name that resolves to it.
    return hostIp && hostIp->bytes == entryIp->bytes && portMatches;
  }
  // An entry such as ":8080" has no host part and matches nothing.
  if (entryHost.empty()) return false;
  // "*.example.com" is reduced to ".example.com", so it covers subdomains only.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  // A plain name covers itself and its subdomains; ".name" only subdomains.
  bool coversItself = entryHost.front() != '.';
  // The suffix starts with a dot, so "example.com" matches "a.example.com" and itself but not
  // "badexample.com".
  std::string suffix = coversItself ? "." + entryHost : entryHost;
  bool hostMatches = host.ends_with(suffix) || (coversItself && host == entryHost);
  return hostMatches && portMatches;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  size_t start = 0;
  // The loop runs while start equals the size, so the entry after the last comma is read; an empty
  // list gives one empty entry and then false.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    // Entries are trimmed and lowered; the host from ParseUrl is already lower case.
    std::string entry = Lower(Trim(std::string_view(noProxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    // A lone "*" turns the proxy off for every host.
    if (entry == "*" || NoProxyEntryMatches(entry, host, port)) return true;
  }
  return false;
}

// The proxy value as libcurl takes it. socks5 proxies are handed the host
// name, not a locally resolved address.
Result<std::string> ProxyUrl(const std::string& value) {
  size_t separator = value.find("://");
  // A value without "://" is read as an http proxy; the second call finds the separator, so the
  // recursion is one level deep.
  if (separator == std::string::npos) return ProxyUrl("http://" + value);
  std::string scheme = Lower(value.substr(0, separator));
  std::string rest = value.substr(separator + 3);
  if (scheme == "socks5") scheme = "socks5h";
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
    // The error quotes the scheme as the user wrote it, not the lower-cased one.
    return Err("proxyconnect: unsupported proxy scheme \"" + value.substr(0, separator) + "\"");
  }
  auto parts = ParseUrl(scheme + "://" + rest);
  // The value is checked with ParseUrl, but the returned URL is rebuilt from the lowered scheme
  // and the untouched rest.
  if (!parts || parts->host.empty()) return Err("invalid proxy address \"" + value + "\"");
  return scheme + "://" + rest;
}

// ---- Status lines -----------------------------------------------------------

bool IsThreeDigits(std::string_view text) {
  return text.size() == 3 && std::all_of(text.begin(), text.end(), ::isdigit);
}

std::string_view StripLineEnd(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with("\n")) return line.substr(0, line.size() - 1);
  return line;
}

// ---- Transport ----------------------------------------------------------------

// The process's one transport: a reused easy handle keeps libcurl's
// connection pool, DNS cache and TLS session cache across requests.
struct Transport {
  // Created lazily by GetTransport and reused by every request until ResetHttpTransportForTesting
  // clears it.
  CURL* easy = nullptr;
  // Guards the one-time read of the proxy and CA variables; cleared again only by the testing
  // reset.
  bool environmentRead = false;
  ProxyEnvironment proxy;
  std::string caFile;  // SSL_CERT_FILE
  std::string caDir;   // SSL_CERT_DIR
};

Transport& GetTransport() {
  static Transport transport;
  if (transport.easy == nullptr) transport.easy = Curl().easy_init();
  return transport;
}

// The transport for a request. The variables are read once, at the first
// request, not when the transport is made.
Transport& TransportForRequest() {
  Transport& transport = GetTransport();
  if (!transport.environmentRead) {
    transport.proxy = ProxyEnvironment::FromEnvironment();
    transport.caFile = Getenv("SSL_CERT_FILE");
    transport.caDir = Getenv("SSL_CERT_DIR");
    transport.environmentRead = true;
  }
  return transport;
}

// Process-wide override of every client's time limit; empty unless a ScopedHttpTimeLimit is alive.
std::optional<milliseconds>& TimeLimitOverride() {
  static std::optional<milliseconds> limit;
  return limit;
}

// What the callbacks of one exchange collect.
struct Exchange {
  // When false the body is read from the wire but discarded.
  bool keepBody = true;
  std::optional<StatusLine> status;
  bool headerEnd = false;  // the blank line that closes the status's header block
  std::string failure;  // set by a callback that aborted the transfer
  // Counted in OnPrerequest; any value above zero tells OnOpenSocket that a request was already
  // about to be sent.
  int attempts = 0;     // requests libcurl was about to send
  std::vector<Header> headers;
  std::string body;
};

// libcurl calls this once per header line, status lines included; returning a count other than the
// line's size aborts the transfer, and failure then holds the reason SendHop reports.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // Each status line, such as that of an interim 1xx response, starts a new block and clears what
  // came before, so only the last response's headers survive.
  if (line.starts_with("HTTP/")) {
    auto status = ParseStatusLine(line);
    if (!status) {
      exchange->failure = status.error();
      return 0;
    }
    exchange->status = *status;
    exchange->headerEnd = false;
    exchange->headers.clear();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    exchange->headerEnd = true;
    return line.size();
  }
  // A line without a colon is accepted but not stored.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    exchange->headers.push_back(
        {std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
  }
  return line.size();
}

// libcurl sends a request again on a fresh connection when a reused one
// closes before any answer. A request is sent once, so a second attempt is
// stopped before it opens a connection or writes anything, with the error
// the first attempt would have given.
constexpr std::string_view kNothingReceived = "Empty reply from server";

int OnPrerequest(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  // The first attempt passes; any later one on the same perform is refused with the error of an
  // empty reply.
  if (++exchange->attempts == 1) return CURL_PREREQFUNC_OK;
  exchange->failure = kNothingReceived;
  return CURL_PREREQFUNC_ABORT;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* exchange = static_cast<Exchange*>(user);
  // A new socket after an attempt was counted would belong to a retry, so it is refused before
  // connecting.
  if (exchange->attempts > 0) {
    exchange->failure = kNothingReceived;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket out of any program the process later executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  if (!exchange->keepBody) return length;
  // The limit is checked before appending, so the body never exceeds kMaxResponseBody; returning 0
  // makes libcurl stop with a write error.
  if (exchange->body.size() + length > kMaxResponseBody) {
    exchange->failure = "response body larger than " + std::to_string(kMaxResponseBody) + " bytes";
    return 0;
  }
  exchange->body.append(data, length);
  return length;
}

// Owns the slist built by Add and frees it at scope end, after easy_perform has used it.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { Curl().slist_free_all(list); }
  void Add(const std::string& line) { list = Curl().slist_append(list, line.c_str()); }
};

bool IsToken(std::string_view name) {
  // The extra characters of an HTTP token; letters and digits are allowed too.
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
  });
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return EqualFold(h.name, name); });
}

// Our headers as libcurl lines, with the ones libcurl would add by itself
// switched off. A header that could split the request is refused.
Result<> BuildHeaderList(const std::vector<Header>& headers, bool hasBody, HeaderList& out) {
  for (const Header& h : headers) {
    if (!IsToken(h.name)) return Err("net/http: invalid header field name \"" + h.name + "\"");
    // The view is built with length 3 so that the NUL is part of the set searched for.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Err("net/http: invalid header field value for \"" + h.name + "\"");
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    out.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Gzip is asked for explicitly because content decoding is off; ReadBody decodes it later.
  out.Add("Accept-Encoding: gzip");
  // A name with nothing after the colon removes the header libcurl would add, here Accept and
  // Expect, the latter so a body is sent without waiting for 100 Continue.
  out.Add("Accept:");
  out.Add("Expect:");
  // Without this libcurl labels a POST body as a form; a caller-supplied Content-Type is kept.
  if (hasBody && !HasHeader(headers, "Content-Type")) out.Add("Content-Type:");
  return {};
}

// One hop of an exchange: what is sent to one URL.
struct Hop {
  Method method;
  std::string url;
  std::optional<std::string> body;
  std::vector<Header> headers;
};

void SetTransportOptions(CURL* easy, const Transport& transport, const std::string& proxy,
                         milliseconds remaining) {
  // NOSIGNAL lets libcurl enforce timeouts without signals.
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // PATH_AS_IS sends "." and ".." segments unchanged, matching the parse in NewRequest.
  Curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // Redirects are followed by HttpClient::Do, hop by hop, so libcurl must not.
  Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(remaining, kConnectTimeLimit).count()));
  Curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  Curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAlivePeriod.count()));
  Curl().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAlivePeriod.count()));
  // Pooled connections idle longer than the limit are closed rather than reused.
  Curl().easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionLimit.count()));
  // HTTP/2 is offered over TLS only; plain http stays on HTTP/1.1.
  Curl().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Decoding stays off so that body holds the bytes as sent and ReadBody decides whether to
  // gunzip.
  Curl().easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // libcurl copies string options, so the temporary may go once the call returns.
  Curl().easy_setopt(easy, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  // Verification stays on; there is deliberately no way to turn it off.
  Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  Curl().easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!transport.caFile.empty()) {
    Curl().easy_setopt(easy, CURLOPT_CAINFO, transport.caFile.c_str());
    Curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO, transport.caFile.c_str());
  }
  if (!transport.caDir.empty()) {
    Curl().easy_setopt(easy, CURLOPT_CAPATH, transport.caDir.c_str());
    Curl().easy_setopt(easy, CURLOPT_PROXY_CAPATH, transport.caDir.c_str());
  }
  // The proxy is always set explicitly so libcurl never reads the proxy
  // variables itself; the empty NOPROXY keeps it from reading no_proxy.
  Curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  Curl().easy_setopt(easy, CURLOPT_NOPROXY, "");
  Curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// easy_reset clears the method too, so every hop sets it again.
void SetMethod(CURL* easy, const Hop& hop) {
  if (!hop.body) {
    Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (hop.method != Method::kGet) {
      // A method other than GET without a body, such as PATCH, keeps the GET transfer mode but
      // sends the custom name.
      Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(MethodName(hop.method)).c_str());
    }
    return;
  }
  Curl().easy_setopt(easy, CURLOPT_POST, 1L);
  // The size is set before the data so a body with NUL bytes is not measured as a C string.
  Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
  // libcurl keeps only this pointer, so hop.body must stay alive until easy_perform returns; hop
  // lives for the whole of SendHop.
  Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
  if (hop.method != Method::kPost) {
    Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(MethodName(hop.method)).c_str());
  }
}

struct HopResult {
  HttpResponse response;
  std::string redirectUrl;  // libcurl's resolution of Location, if any
};

// Runs one request on the shared easy handle: reset, validate and build headers, set options and
// callbacks pointing at a local Exchange, perform, then turn the outcome into a response or an
// error.
Result<HopResult> SendHop(const Hop& hop, const std::string& proxy, milliseconds remaining,
                          bool keepBody) {
  Transport& transport = TransportForRequest();
  CURL* easy = transport.easy;
  // Reset is needed because options from the previous hop, such as POSTFIELDS or CUSTOMREQUEST,
  // would otherwise carry over.
  Curl().easy_reset(easy);  // keeps the pool, the DNS and TLS session caches
  HeaderList headers;
  if (auto built = BuildHeaderList(hop.headers, hop.body.has_value(), headers); !built) {
    return Err(built.error());
  }
  Exchange exchange;
  exchange.keepBody = keepBody;
  char detail[CURL_ERROR_SIZE] = {};
  SetTransportOptions(easy, transport, proxy, remaining);
  Curl().easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  SetMethod(easy, hop);
  Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  Curl().easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrerequest);
  Curl().easy_setopt(easy, CURLOPT_PREREQDATA, &exchange);
  Curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  Curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = Curl().easy_perform(easy);
  // detail is a local array, so libcurl is told to stop writing to it before it goes out of scope.
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // A callback's own reason wins over libcurl's code, which for an aborted callback is only a
  // generic write or callback error.
  if (!exchange.failure.empty()) return Err(exchange.failure);
  if (rc != CURLE_OK) return Err(detail[0] != '\0' ? detail : Curl().easy_strerror(rc));
  if (!exchange.status) return Err("malformed HTTP response: no status line");
  // A connection closed inside the header block is not an answer, whatever
  // its status line said.
  if (!exchange.headerEnd) return Err("unexpected EOF");
  HopResult result;
  result.response = {exchange.status->code, exchange.status->status, exchange.status->http2,
                     std::move(exchange.headers), std::move(exchange.body)};
  char* location = nullptr;
  // libcurl resolves Location against the hop URL even though it does not follow it; an absent
  // header leaves redirectUrl empty.
  if (Curl().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    result.redirectUrl = location;
  }
  return result;
}

bool IsFollowedRedirect(int code) {
  // 300, 304 and 305 are returned to the caller rather than followed.
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// "Get", "Post", "Patch": the method as it leads a transport error.
std::string ErrorOp(Method method) {
  // E.g. "PATCH" becomes "Patch".
  std::string name = Lower(MethodName(method));
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Authorization is kept only while the hop URL is the original request's host and port or a
// subdomain of it; comparing with request.url and not the previous hop means a redirect back home
// restores it.
std::vector<Header> HeadersFor(const HttpRequest& request, const std::string& url) {
  std::vector<Header> headers = request.headers;
  if (!SameOrSubdomainOf(request.url, url)) {
    std::erase_if(headers, [](const Header& h) { return EqualFold(h.name, "Authorization"); });
  }
  return headers;
}

// The next hop after a followed redirect with code to url.
Hop NextHop(const Hop& hop, int code, std::string url) {
  Hop next = hop;
  next.url = std::move(url);
  // 301, 302 and 303 continue as GET without a body; 307 and 308 keep the method and body.
  if (code == 301 || code == 302 || code == 303) {
    next.body.reset();
    next.method = Method::kGet;
  }
  return next;
}

Result<std::string> Gunzip(std::string_view input) {
  z_stream stream{};
  // 16 + MAX_WBITS selects the gzip wrapper with the largest window.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return Err("gzip: cannot start decoding");
  // The guard runs inflateEnd on every return path, including the errors.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  std::string out;
  std::array<char, 16384> chunk;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return Err("gzip: invalid data");
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    // The size is checked after each 16 KiB chunk, so decoding stops within one chunk of crossing
    // kMaxDecodedBody.
    if (out.size() > kMaxDecodedBody) return Err("gzip: decoded body too large");
    // Input used up while output space is left and the stream has not ended means the data was cut
    // short.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      return Err("gzip: unexpected end of data");
    }
    // Concatenated members decode as one stream.
    if (rc == Z_STREAM_END && stream.avail_in > 0) {
      if (inflateReset(&stream) != Z_OK) return Err("gzip: invalid data");
      rc = Z_OK;
    }
  }
  return out;
}

}  // namespace

// ---- Public pieces ------------------------------------------------------------

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kGet: return "GET";
    case Method::kPost: return "POST";
    case Method::kPatch: return "PATCH";
  }
  // Reached only for a value outside the listed enumerators.
  return "GET";
}

void HttpRequest::SetHeader(std::string name, std::string value) {
  // Any header with the same name in any case is replaced, and the new one goes to the end.
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

// Returns the first match; a missing header and an empty one both give "".
std::string HttpResponse::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

Result<std::string> HttpResponse::ReadBody() const {
  // Only a value equal to "gzip", in any case, is decoded; any other body is returned as received.
  if (!EqualFold(HeaderValue("Content-Encoding"), "gzip")) return body;
  return Gunzip(body);
}

Result<HttpRequest> NewRequest(Method method, const std::string& url,
                               std::optional<std::string> body) {
  // A URL without a scheme is left for the send to refuse, so only a URL
  // that cannot parse at all fails here.
  std::string checked = SchemeOf(url).empty() ? "http://" + url : url;
  UrlHandle parsed;
  CURLUcode rc = Curl().url_set(parsed.handle, CURLUPART_URL, checked.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return Err("parse \"" + url + "\": " + Curl().url_strerror(rc));
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  return request;
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, bool keepBody) const {
  // One deadline covers every hop; e.g. with a 10000 ms limit and a first hop taking 4000 ms, the
  // redirected hop gets about 6000 ms.
  milliseconds limit = TimeLimitOverride().value_or(timeLimit_);
  Clock::time_point deadline = Clock::now() + limit;
  std::string op = ErrorOp(request.method);
  Hop hop{request.method, request.url, request.body, request.headers};
  for (int redirects = 0;; ++redirects) {
    auto fail = [&](const std::string& cause) {
      return Err(op + " \"" + hop.url + "\": " + cause);
    };
    auto remaining = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return fail("Client.Timeout exceeded after " + std::to_string(limit.count()) + " ms");
    }
    std::string scheme = SchemeOf(hop.url);
    if (scheme != "http" && scheme != "https") {
      return fail("unsupported protocol scheme \"" + scheme + "\"");
    }
    // ProxyFor also fails on a URL that does not parse, which ends the request with that error.
    auto proxy = ProxyFor(TransportForRequest().proxy, hop.url);
    if (!proxy) return fail(proxy.error());
    hop.headers = HeadersFor(request, hop.url);
    auto result = SendHop(hop, *proxy, remaining, keepBody);
    if (!result) return fail(result.error());
    int code = result->response.code;
    // A redirect code without a usable Location is returned to the caller as it is.
    if (!IsFollowedRedirect(code) || result->redirectUrl.empty()) {
      return std::move(result->response);
    }
    // With kMaxRedirects of N, hops 0 to N are sent; a redirect from hop N fails and names the
    // target it would have gone to.
    if (redirects == kMaxRedirects) {
      return Err(op + " \"" + result->redirectUrl + "\": stopped after " +
                 std::to_string(kMaxRedirects) + " redirects");
    }
    hop = NextHop(hop, code, result->redirectUrl);
  }
}

// Only constructs the shared client; libcurl itself is not loaded here.
void CreateSharedHttpClient() {
  // The transport (and libcurl with it) is made at the first request, which
  // is also when the environment is read.
  SharedHttpClient();
}

const HttpClient& SharedHttpClient() {
  static const HttpClient client(kSharedClientTimeLimit);
  return client;
}

// The dev environment sends consumer headers in place of the token, which is then not sent at all.
void AddIdentityHeaders(HttpRequest& request, std::string_view environment,
                        std::string_view token, std::string_view scope) {
  if (environment == kDevEnvironment) {
    request.SetHeader("X-Consumer-Custom-Id", "1-1");
    request.SetHeader("X-Consumer-Groups", std::string(scope));
  } else {
    request.SetHeader("Authorization", std::string(token));
  }
}

// Keeps letters, digits and "-._~" and percent-encodes every other byte in upper-case hex; e.g. "a
// b/c" becomes "a%20b%2Fc".
std::string PathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An unknown code gives "", so an HTTP/2 status of 299 reads "299 ".
    default: return "";
  }
}

// E.g. "HTTP/1.1 404 Not Found\r\n" gives code 404 and status "404 Not Found"; "HTTP/2 200\r\n"
// gives http2 true and status "200 OK".
Result<StatusLine> ParseStatusLine(std::string_view raw) {
  std::string_view line = StripLineEnd(raw);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return Err("malformed HTTP response \"" + std::string(line) + "\"");
  }
  std::string_view version = line.substr(0, space);
  if (!version.starts_with("HTTP/")) {
    return Err("malformed HTTP version \"" + std::string(version) + "\"");
  }
  std::string_view text = line.substr(space);
  // Extra spaces before the code are skipped; when only spaces follow, the min clamps the npos and
  // the empty code is refused below.
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  // The code runs to the next space or the end, so "200abc" fails the three-digit check.
  std::string_view code = text.substr(0, text.find(' '));
  if (!IsThreeDigits(code)) {
    return Err("malformed HTTP status code \"" + std::string(code) + "\"");
  }
  StatusLine status;
  status.code = std::stoi(std::string(code));
  // HTTP/2 and later carry no reason phrase; the standard one stands in.
  status.http2 = !version.starts_with("HTTP/1.") && !version.starts_with("HTTP/0.");
  status.status = status.http2 ? std::string(code) + " " + std::string(ReasonPhrase(status.code))
                               : std::string(text);
  return status;
}

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  // For each pair the upper-case variable is read first.
  return {GetenvAny("HTTPS_PROXY", "https_proxy"), GetenvAny("HTTP_PROXY", "http_proxy"),
          GetenvAny("NO_PROXY", "no_proxy")};
}

// Returns the proxy URL for url, or "" to go direct: no variable for the scheme, localhost, a
// loopback address or a no_proxy match each mean direct.
Result<std::string> ProxyFor(const ProxyEnvironment& env, const std::string& url) {
  auto parts = ParseUrl(url);
  if (!parts) return Err(parts.error());
  const std::string& value = parts->scheme == "https" ? env.httpsProxy
                             : parts->scheme == "http" ? env.httpProxy
                                                       : std::string();
  if (value.empty()) return std::string();
  if (parts->host == "localhost") return std::string();
  if (auto ip = ParseIp(parts->host); ip && IsLoopback(*ip)) return std::string();
  if (NoProxyMatches(env.noProxy, parts->host, parts->port)) return std::string();
  return ProxyUrl(value);
}

bool SameOrSubdomainOf(const std::string& first, const std::string& url) {
  auto a = ParseUrl(first);
  auto b = ParseUrl(url);
  if (!a || !b || a->host.empty()) return false;
  if (a->host == b->host && a->port == b->port) return true;
  return b->host.ends_with("." + a->host);
}

// The previous override is kept and restored, so nested scopes unwind in order.
ScopedHttpTimeLimit::ScopedHttpTimeLimit(milliseconds limit) : previous_(TimeLimitOverride()) {
  TimeLimitOverride() = limit;
}

ScopedHttpTimeLimit::~ScopedHttpTimeLimit() { TimeLimitOverride() = previous_; }

void ResetHttpTransportForTesting() {
  Transport& transport = GetTransport();
  // The next request makes a new handle and reads the environment again, since environmentRead is
  // cleared too.
  Curl().easy_cleanup(transport.easy);
  transport.easy = nullptr;
  transport.environmentRead = false;
}

}  // namespace lumivar
