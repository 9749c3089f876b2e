/*
 * Tests the HTTPS client declared in http.h at two levels. The pure functions (status-line
 * parsing, proxy choice, the redirect Authorization rule, path segment encoding, identity headers,
 * request parsing and gzip body reading) are checked with case tables. HttpClient is then driven
 * against a local scripted TestServer, a TestProxy and an HTTP/2 server, and the tests inspect
 * what those recorded through Requests() and CountEvents(). Each table test loops over its cases
 * with SCOPED_TRACE or a streamed message, so a failure names its case. Tests that touch proxy or
 * certificate variables set them through HttpTestEnvironment and ScopedEnv. They call
 * ResetHttpTransportForTesting where the process-wide transport must read the environment again.
 */
#include "http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "http_testserver.h"

namespace lumivar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::BodyOf;
using testing::HeaderValues;
using testing::HttpTestEnvironment;
using testing::ScopedEnv;
using testing::TestServer;
using nlohmann::json;

// ---- Status lines ------------------------------------------------------------

struct StatusCase {
  // The raw text handed to ParseStatusLine; some cases end in CRLF, one in a bare LF and some have
  // no line end at all.
  std::string line;
  std::string status;  // empty: the line does not parse
  int code = 0;
  // Set only by the HTTP/2 cases; code is left at 0 in the failing cases, where it is not checked.
  bool http2 = false;
};

// HTTP/1.x keeps everything after the version and its run of spaces, so "HTTP/1.1    200 OK\r\n"
// gives "200 OK". The double space in "200  OK", a trailing space or tab and odd casing all stay,
// and only the line end goes. HTTP/2 ignores the server's text and rebuilds it from ReasonPhrase;
// 299 has no standard phrase, so it becomes "299 " with its space. Failures: no space after the
// version, a code that is not exactly three digits, a non-digit, or a wrong protocol name.
TEST(HttpStatusLine, KeepsTheReasonPhraseByteForByte) {
  const StatusCase cases[] = {
      {"HTTP/1.1 200 OK\r\n", "200 OK", 200},
      {"HTTP/1.1 200 OK", "200 OK", 200},
      {"HTTP/1.0 200 OK\n", "200 OK", 200},
      {"HTTP/1.1 200 Ok\r\n", "200 Ok", 200},
      {"HTTP/1.1 200\r\n", "200", 200},
      {"HTTP/1.1 200 \r\n", "200 ", 200},
      {"HTTP/1.1 200 OK \r\n", "200 OK ", 200},
      {"HTTP/1.1 200 OK\t\r\n", "200 OK\t", 200},
      {"HTTP/1.1    200 OK\r\n", "200 OK", 200},
      {"HTTP/1.1 200  OK\r\n", "200  OK", 200},
      {"HTTP/1.1 402 Payment Required\r\n", "402 Payment Required", 402},
      {"HTTP/1.1 402 Payment required\r\n", "402 Payment required", 402},
      {"HTTP/1.1 204 No Content\r\n", "204 No Content", 204},
      {"HTTP/2 200 \r\n", "200 OK", 200, true},
      {"HTTP/2 402 \r\n", "402 Payment Required", 402, true},
      {"HTTP/2 404 \r\n", "404 Not Found", 404, true},
      {"HTTP/2 299 \r\n", "299 ", 299, true},
      {"HTTP/1.1200 OK\r\n", ""},
      {"HTTP/1.1\r\n", ""},
      {"HTTP/1.1 2000 OK\r\n", ""},
      {"HTTP/1.1 20 OK\r\n", ""},
      {"HTTP/1.1 2x0 OK\r\n", ""},
      {"HTTP/1.1 \r\n", ""},
      {"HTTX/1.1 200 OK\r\n", ""},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = ParseStatusLine(c.line);
    if (c.status.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, that is, when parsed
      // holds a value, so the dereference shows what was wrongly accepted.
      EXPECT_FALSE(parsed.has_value()) << parsed->status;
      continue;
    }
    // The error is streamed only when the parse failed, so error() is never read from a value.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->status, c.status);
    EXPECT_EQ(parsed->code, c.code);
    EXPECT_EQ(parsed->http2, c.http2);
  }
}

// ---- Proxy choice ----------------------------------------------------------------

struct ProxyCase {
  // Aggregate order is httpsProxy, httpProxy, noProxy, so {p, "", ""} sets only the HTTPS variable
  // and {"", p, ""} only the HTTP one.
  ProxyEnvironment env;
  std::string url;
  std::string proxy;  // "" = direct, "error" = refused
};

TEST(HttpProxy, ChoosesFromTheVariablesAndTheExceptions) {
  const std::string p = "http://proxy.example:3128";
  // NO_PROXY, comma separated with blanks and empty entries ignored: "*" excepts every host. A
  // bare name matches itself and its subdomains but not xapi.example. A leading "." or "*."
  // matches subdomains only, and matching ignores case. An entry with a port applies only to that
  // port, with 443 implied by https. An IP without a port matches any port. CIDR ranges work for
  // IPv4 and IPv6 but never match a host name, and a bracketed IPv6 entry may carry a port.
  const ProxyCase cases[] = {
      {{}, "https://api.example/x", ""},
      {{p, "", ""}, "https://api.example/x", p},
      {{p, "", ""}, "http://api.example/x", ""},
      {{"", p, ""}, "http://api.example/x", p},
      {{"", p, ""}, "https://api.example/x", ""},
      {{"proxy.example:3128", "", ""}, "https://api.example/", "http://proxy.example:3128"},
      {{"socks5://s.example:1080", "", ""}, "https://api.example/", "socks5h://s.example:1080"},
      {{"https://p.example:443", "", ""}, "https://api.example/", "https://p.example:443"},
      {{"ftp://p.example", "", ""}, "https://api.example/", "error"},
      // Loopback and localhost are never proxied.
      {{p, p, ""}, "https://localhost:8443/", ""},
      {{p, p, ""}, "https://LOCALHOST/", ""},
      {{p, p, ""}, "https://127.0.0.1/", ""},
      {{p, p, ""}, "https://127.4.5.6:99/", ""},
      {{p, p, ""}, "https://[::1]:8443/", ""},
      {{p, p, ""}, "https://[::ffff:127.0.0.1]/", ""},
      {{p, p, ""}, "https://128.0.0.1/", p},
      // Exceptions.
      {{p, "", "*"}, "https://api.example/", ""},
      {{p, "", "api.example"}, "https://api.example/", ""},
      {{p, "", "api.example"}, "https://sub.api.example/", ""},
      {{p, "", "api.example"}, "https://xapi.example/", p},
      {{p, "", ".api.example"}, "https://api.example/", p},
      {{p, "", ".api.example"}, "https://sub.api.example/", ""},
      {{p, "", "*.api.example"}, "https://sub.api.example/", ""},
      {{p, "", "*.api.example"}, "https://api.example/", p},
      {{p, "", "API.Example"}, "https://api.EXAMPLE/", ""},
      {{p, "", "other.example, api.example"}, "https://api.example/", ""},
      {{p, "", "other.example,,"}, "https://api.example/", p},
      {{p, "", "api.example:443"}, "https://api.example/", ""},
      {{p, "", "api.example:8443"}, "https://api.example/", p},
      {{p, "", "api.example:8443"}, "https://api.example:8443/", ""},
      {{p, "", "192.0.2.7"}, "https://192.0.2.7:8443/", ""},
      {{p, "", "192.0.2.7:443"}, "https://192.0.2.7:8443/", p},
      {{p, "", "192.0.2.0/24"}, "https://192.0.2.99/", ""},
      {{p, "", "192.0.2.0/24"}, "https://192.0.3.1/", p},
      {{p, "", "192.0.2.0/24"}, "https://api.example/", p},
      {{p, "", "2001:db8::/32"}, "https://[2001:db8::5]/", ""},
      {{p, "", "2001:db8::/32"}, "https://[2001:db9::5]/", p},
      {{p, "", "2001:db8::5"}, "https://[2001:db8::5]/", ""},
      {{p, "", "[2001:db8::5]:443"}, "https://[2001:db8::5]/", ""},
  };
  for (const ProxyCase& c : cases) {
    // Several cases share a URL and differ only in the variables, so the trace shows all three.
    SCOPED_TRACE(c.url + " https=" + c.env.httpsProxy + " http=" + c.env.httpProxy +
                 " no=" + c.env.noProxy);
    auto proxy = ProxyFor(c.env, c.url);
    if (c.proxy == "error") {
      // Refused cases check only that an error comes back; its text is not pinned.
      EXPECT_FALSE(proxy.has_value());
    } else {
      ASSERT_TRUE(proxy.has_value()) << proxy.error();
      EXPECT_EQ(*proxy, c.proxy);
    }
  }
}

// When set and non-empty, the upper-case name wins over the lower-case one. An empty upper-case
// value gives way to the lower-case one. Each of the three variables resolves on its own, so
// variables a case does not set stay empty.
TEST(HttpProxy, UpperCaseVariablesWinAndEmptyOnesGiveWay) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    ProxyEnvironment expected;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:2"}}, {"a:1", "", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "b:2"}}, {"b:2", "", ""}},
      {{{"http_proxy", "c:3"}, {"no_proxy", "x"}}, {"", "c:3", "x"}},
      {{{"NO_PROXY", "y"}, {"no_proxy", "x"}}, {"", "", "y"}},
  };
  for (const Case& c : cases) {
    // Made fresh for each case and declared before set, so every ScopedEnv of the case is
    // destroyed before clean is torn down.
    HttpTestEnvironment clean;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    // Held through unique_ptr so that growing the vector never moves or copies a ScopedEnv; all of
    // them live until set goes out of scope at the end of the iteration.
    for (const auto& [name, value] : c.vars) set.push_back(std::make_unique<ScopedEnv>(name, value));
    // Called after the variables are set, so it sees the values of this case.
    ProxyEnvironment env = ProxyEnvironment::FromEnvironment();
    EXPECT_EQ(env.httpsProxy, c.expected.httpsProxy);
    EXPECT_EQ(env.httpProxy, c.expected.httpProxy);
    EXPECT_EQ(env.noProxy, c.expected.noProxy);
  }
}

// ---- Small conventions ---------------------------------------------------------

TEST(HttpRedirectAuthorization, GoesOnlyToTheSameHostAndPortOrASubdomain) {
  struct Case {
    std::string first, next;
    bool kept;
  };
  const Case cases[] = {
      {"https://api.example/a", "https://api.example/b", true},
      {"https://api.example/a", "https://api.example:443/b", true},
      {"https://API.example/a", "https://api.EXAMPLE/b", true},
      {"https://api.example/a", "https://api.example:8443/b", false},
      {"https://api.example/a", "http://api.example/b", false},
      {"https://api.example/a", "https://eu.api.example/b", true},
      {"https://api.example/a", "https://eu.api.example:9/b", true},
      {"https://api.example/a", "https://evilapi.example/b", false},
      {"https://api.example/a", "https://example/b", false},
      {"https://127.0.0.1:1/a", "https://localhost:1/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrSubdomainOf(c.first, c.next), c.kept) << c.first << " -> " << c.next;
  }
}

TEST(HttpPathSegment, EncodesEverythingOutsideTheUnreservedCharacters) {
  // Each byte outside the unreserved set becomes %XX in upper-case hex. The two bytes of UTF-8 é
  // are encoded separately, and so is the NUL that the length-3 constructor keeps inside "a\0b".
  // Dots are unreserved and stay, but "/" is encoded, so "../x" cannot climb a path level. An
  // empty segment stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"abc-XYZ_09.~", "abc-XYZ_09.~"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"id?linking_key=false", "id%3Flinking_key%3Dfalse"},
      {"a#b c", "a%23b%20c"},
      {"100%", "100%25"},
      {"é", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  // The streamed input names the failing case.
  for (const auto& [in, out] : cases) EXPECT_EQ(PathSegment(in), out) << in;
}

TEST(HttpIdentityHeaders, DependOnTheEnvironmentExactly) {
  struct Case {
    std::string environment;
    std::vector<Header> headers;
  };
  const std::string token = "0123456789abcdef0123456789abcdef";
  // Only the exact string "dev" selects the consumer headers: "1-1" as X-Consumer-Custom-Id and
  // the given scope as X-Consumer-Groups, with no token sent. Case variants, a trailing space, an
  // empty string and other names all send Authorization with the bare token and no scheme word.
  const Case cases[] = {
      {"dev", {{"X-Consumer-Custom-Id", "1-1"}, {"X-Consumer-Groups", "ostrel.write"}}},
      {"Dev", {{"Authorization", token}}},
      {"DEV", {{"Authorization", token}}},
      {"dev ", {{"Authorization", token}}},
      {"", {{"Authorization", token}}},
      {"production", {{"Authorization", token}}},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    AddIdentityHeaders(request, c.environment, token, kScopeWrite);
    // Comparing whole vectors with Header's defaulted == also pins the header order and that
    // nothing else is added.
    EXPECT_EQ(request.headers, c.headers) << "environment '" << c.environment << "'";
  }
}

TEST(HttpNewRequest, RefusesOnlyUrlsThatDoNotParse) {
  // Dot segments and a bare word without a scheme parse. Only a port above 65535, a newline in the
  // path and an unclosed IPv6 bracket fail here. The schemeless "ping" is refused later by Do, as
  // UnsupportedSchemesFailWhenSent shows.
  const std::pair<std::string, bool> cases[] = {
      {"https://api.example/ostrel/ping", true},
      {"https://api.example:8443/a/../b", true},
      {"ping", true},  // no scheme: refused when sent
      {"https://api.example:99999/ping", false},
      {"https://api.example/pi\nng", false},
      {"https://[::1/ping", false},
  };
  for (const auto& [url, ok] : cases) {
    auto request = NewRequest(Method::kGet, url);
    EXPECT_EQ(request.has_value(), ok) << url;
    // The prefix is checked only for a case expected to fail that did fail, so error() is never
    // called on a value.
    if (!ok && !request) {
      EXPECT_THAT(request.error(), StartsWith("parse \"" + url + "\": "));
    }
  }
}

// Builds one gzip member with zlib: windowBits 16 + MAX_WBITS asks deflate for the gzip wrapper
// rather than a zlib or raw stream. The output is sized from deflateBound with extra room, so a
// single deflate call with Z_FINISH completes, and total_out then trims it to the bytes written.
std::string Gzip(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  // zlib's next_in is a non-const pointer, but deflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(HttpReadBody, DecodesGzipOnlyWhenTheResponseSaysSo) {
  struct Case {
    std::string encoding, body, decoded;  // decoded "!" = error
  };
  const std::string gz = Gzip("{\"data\":{}}");
  // Decoding depends only on Content-Encoding, matched without case. With identity or no header
  // the body comes back untouched, even when it holds gzip bytes. Two concatenated members decode
  // to the joined text, so decoding goes on past the first member's end. Non-gzip bytes, a member
  // cut in half and an empty body are errors.
  const Case cases[] = {
      {"", "plain", "plain"},
      {"gzip", gz, "{\"data\":{}}"},
      {"GZIP", gz, "{\"data\":{}}"},
      {"gzip", gz + Gzip("more"), "{\"data\":{}}more"},
      {"gzip", "not gzip", "!"},
      {"gzip", gz.substr(0, gz.size() / 2), "!"},
      {"gzip", "", "!"},
      {"identity", gz, gz},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    // For the empty encoding no header is added at all, so the first case checks a missing header
    // rather than an empty value.
    if (!c.encoding.empty()) response.headers.push_back({"Content-Encoding", c.encoding});
    response.body = c.body;
    auto body = response.ReadBody();
    if (c.decoded == "!") {
      EXPECT_FALSE(body.has_value()) << c.encoding;
    } else {
      ASSERT_TRUE(body.has_value()) << body.error();
      EXPECT_EQ(*body, c.decoded);
    }
  }
}

// ---- Exchanges with a real server --------------------------------------------------

class HttpClientTest : public ::testing::Test {
 protected:
  // Declared first, so it is set up before the server and the client and torn down after them.
  HttpTestEnvironment environment_;
  TestServer server_;
  // A client of its own with the 60-second limit; it still sends over the process-wide transport
  // that SharedHttpClient also uses.
  HttpClient client_{kSharedClientTimeLimit};

  // path is appended to Base(), so callers pass it without a leading slash and the server records
  // "/" followed by path.
  HttpRequest Request(Method method, const std::string& path,
                      std::optional<std::string> body = std::nullopt) {
    auto request = NewRequest(method, server_.Base() + path, std::move(body));
    EXPECT_TRUE(request.has_value());
    return *request;
  }
};

TEST_F(HttpClientTest, SendsExactlyOurHeadersAndTheBodyByteForByte) {
  // The single "*" route answers every path with 200 OK.
  server_.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}}}});
  std::string big((size_t{1} << 20) + 1024, 'x');  // large enough for libcurl to want Expect
  // A NUL and a 0xFF byte early in the body check that it travels as raw bytes rather than as a C
  // string.
  big[5] = '\0';
  big[6] = '\xff';
  struct Case {
    Method method;
    std::optional<std::string> body;
    std::string name;
  };
  // An empty std::string is still a body and must send Content-Length: 0, while std::nullopt sends
  // neither a body nor the header.
  const Case cases[] = {
      {Method::kGet, std::nullopt, "GET"},
      {Method::kPost, std::string("{\"a\":\"\\u0026\"}"), "POST"},
      {Method::kPatch, std::string("{\"status\":\"Completed\"}"), "PATCH"},
      {Method::kPost, big, "POST"},
      {Method::kPost, std::string(), "POST"},
  };
  for (const Case& c : cases) {
    HttpRequest request = Request(c.method, "v1/agents", c.body);
    request.SetHeader("Content-Type", "application/json");
    request.SetHeader("Authorization", "tok");
    // The response is not examined; back() is the request just sent, because the server appends
    // each request it records.
    ASSERT_TRUE(client_.Do(request).has_value());
    json got = server_.Requests().back();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got["method"], c.name);
    EXPECT_EQ(got["target"], "/v1/agents");
    EXPECT_EQ(got["version"], "HTTP/1.1");
    // User-Agent, Accept-Encoding and Host come from the client, and Content-Type and
    // Authorization from SetHeader. The empty checks below catch Accept, Expect, Transfer-Encoding
    // or Cookie if libcurl added them.
    EXPECT_THAT(HeaderValues(got, "User-Agent"), ElementsAre("lumivar/v1.2.12"));
    EXPECT_THAT(HeaderValues(got, "Accept-Encoding"), ElementsAre("gzip"));
    EXPECT_THAT(HeaderValues(got, "Content-Type"), ElementsAre("application/json"));
    EXPECT_THAT(HeaderValues(got, "Authorization"), ElementsAre("tok"));
    EXPECT_THAT(HeaderValues(got, "Host"), ElementsAre("127.0.0.1:" + std::to_string(server_.port())));
    EXPECT_THAT(HeaderValues(got, "Accept"), IsEmpty());
    EXPECT_THAT(HeaderValues(got, "Expect"), IsEmpty());
    EXPECT_THAT(HeaderValues(got, "Transfer-Encoding"), IsEmpty());
    EXPECT_THAT(HeaderValues(got, "Cookie"), IsEmpty());
    if (c.body) {
      EXPECT_THAT(HeaderValues(got, "Content-Length"), ElementsAre(std::to_string(c.body->size())));
      EXPECT_EQ(BodyOf(got), *c.body);
    } else {
      EXPECT_THAT(HeaderValues(got, "Content-Length"), IsEmpty());
      EXPECT_EQ(BodyOf(got), "");
    }
    // Counting the headers catches anything unlisted: five without a body (Host, User-Agent,
    // Accept-Encoding, Content-Type, Authorization) and six with Content-Length.
    EXPECT_EQ(got["headers"].size(), c.body ? 6u : 5u) << got["headers"].dump();
  }
}

TEST_F(HttpClientTest, ABodyWithoutContentTypeGetsNoneFromTheLibrary) {
  server_.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}}}});
  // A POST body alone must not bring in a default content type from libcurl; only the headers the
  // request sets go out.
  ASSERT_TRUE(client_.Do(Request(Method::kPost, "x", std::string("a=b"))).has_value());
  EXPECT_THAT(HeaderValues(server_.Requests().back(), "Content-Type"), IsEmpty());
}

// A CR LF inside a value would start a new header line. Do must refuse it before connecting, so
// the server records nothing, and the error names the header.
TEST_F(HttpClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  HttpRequest request = Request(Method::kGet, "ping");
  request.SetHeader("Authorization", "tok\r\nX-Injected: 1");
  auto response = client_.Do(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error(), HasSubstr("invalid header field value for \"Authorization\""));
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(HttpClientTest, ReportsTheStatusTextAsTheServerWroteIt) {
  // Over HTTP/1.x the status is the line minus "HTTP/1.x " exactly, so a nonstandard phrase, a
  // missing phrase and a trailing space all come back as sent; ReasonPhrase is not substituted.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK", "200 OK"},
      {"HTTP/1.1 200 Okay", "200 Okay"},
      {"HTTP/1.1 200", "200"},
      {"HTTP/1.1 200 OK ", "200 OK "},
      {"HTTP/1.0 200 OK", "200 OK"},
      {"HTTP/1.1 201 Created", "201 Created"},
      {"HTTP/1.1 204 No Content", "204 No Content"},
      {"HTTP/1.1 402 Payment Required", "402 Payment Required"},
      {"HTTP/1.1 500 Internal Server Error", "500 Internal Server Error"},
  };
  for (const auto& [line, status] : cases) {
    server_.Script({{"/s", {{"status_line", line}, {"body", "b"}}}});
    auto response = client_.Do(Request(Method::kGet, "s"));
    ASSERT_TRUE(response.has_value()) << line << ": " << response.error();
    EXPECT_EQ(response->status, status) << line;
    EXPECT_FALSE(response->http2);
  }
}

TEST_F(HttpClientTest, AStatusLineThatDoesNotParseIsATransportError) {
  // A status line that ParseStatusLine refuses ends Do with an error, not with a response of code
  // 0. The prefix carries the method in title case and the URL.
  for (const std::string line : {"HTTP/1.1 2000 OK", "HTTP/1.1200 OK", "HTTP/1.1 20x OK"}) {
    server_.Script({{"/s", {{"status_line", line}}}});
    auto response = client_.Do(Request(Method::kGet, "s"));
    ASSERT_FALSE(response.has_value()) << line << " gave " << response->status;
    EXPECT_THAT(response.error(), StartsWith("Get \"" + server_.Base() + "s\": ")) << line;
  }
}

TEST_F(HttpClientTest, ADroppedConnectionIsATransportError) {
  // The connection closes with no answer at all; the prefix uses Post, the title-case name of the
  // method sent.
  server_.Script({{"/s", {{"drop", true}}}});
  auto response = client_.Do(Request(Method::kPost, "s", std::string("{}")));
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error(), StartsWith("Post \"" + server_.Base() + "s\": "));
}

TEST_F(HttpClientTest, AnAnswerCutOffInsideItsHeadersIsATransportError) {
  // The status line arrives but the headers never end; the whole error text is pinned, down to
  // "unexpected EOF".
  server_.Script({{"/s", {{"status_line", "HTTP/1.1 200 OK"}, {"cut_headers", true}}}});
  auto response = client_.Do(Request(Method::kGet, "s"));
  ASSERT_FALSE(response.has_value()) << "accepted " << response->status;
  EXPECT_EQ(response.error(), "Get \"" + server_.Base() + "s\": unexpected EOF");
}

// Each round first completes a GET on /ok, so the following request to /drop goes over a reused
// connection, which then closes with no reply. A retry on that connection would record /drop twice
// in a round. Across three rounds: three /drop records and three connects, one per round, since
// each drop costs its connection and the next /ok opens a new one.
TEST_F(HttpClientTest, ARequestIsNeverSentTwiceEvenOnAReusedConnection) {
  server_.Script({{"/ok", {{"status_line", "HTTP/1.1 200 OK"}}}, {"/drop", {{"drop", true}}}});
  for (Method method : {Method::kGet, Method::kPost, Method::kPatch}) {
    ASSERT_TRUE(client_.Do(Request(Method::kGet, "ok")).has_value());
    std::optional<std::string> body;
    if (method != Method::kGet) body = "{}";
    auto response = client_.Do(Request(method, "drop", body));
    ASSERT_FALSE(response.has_value()) << MethodName(method);
    EXPECT_THAT(response.error(), HasSubstr("Empty reply from server"));
  }
  int drops = 0;
  // The bool from == adds as 0 or 1.
  for (const json& r : server_.Requests()) drops += r["target"] == "/drop";
  EXPECT_EQ(drops, 3);
  EXPECT_EQ(server_.CountEvents("connect"), 3) << "each drop costs its connection, nothing more";
}

TEST_F(HttpClientTest, TheTimeLimitEndsAnExchangeWithATransportError) {
  // The 300 ms limit replaces client_'s 60 seconds while shortLimit lives. The server delays its
  // answer, so the exchange ends with "timed out" after the usual prefix.
  ScopedHttpTimeLimit shortLimit(std::chrono::milliseconds(300));
  server_.Script({{"/slow", {{"delay", 5}, {"body", "late"}}}});
  auto response = client_.Do(Request(Method::kGet, "slow"));
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error(), StartsWith("Get \"" + server_.Base() + "slow\": "));
  EXPECT_THAT(response.error(), HasSubstr("timed out"));
}

TEST_F(HttpClientTest, DecodesGzipBodiesWhenReadAndIgnoresThemWhenNot) {
  // /gz sends a gzip-encoded body and /bad gzip data that does not decode. Do never decodes, so
  // /bad still yields 200 OK, and the failure appears only in ReadBody.
  server_.Script({{"/gz", {{"body", "{\"ok\":true}"}, {"gzip", true}}},
                  {"/bad", {{"corrupt_gzip", true}}}});
  auto good = client_.Do(Request(Method::kGet, "gz"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->ReadBody().value_or("?"), "{\"ok\":true}");
  auto bad = client_.Do(Request(Method::kGet, "bad"));
  ASSERT_TRUE(bad.has_value()) << "a body nobody reads cannot fail the exchange";
  EXPECT_EQ(bad->status, "200 OK");
  EXPECT_FALSE(bad->ReadBody().has_value());
  // Only the last response's headers decide: a redirect marked gzip does not.
  server_.Script({{"/moved", {{"status_line", "HTTP/1.1 302 Found"}, {"location", "/plain"},
                              {"headers", json::array({json::array({"Content-Encoding", "gzip"})})}}},
                  {"/plain", {{"body", "plain text"}}},
                  {"/gz", {{"body", "{\"ok\":true}"}, {"gzip", true}}}});
  // The 302 is marked gzip but is not the response returned; ReadBody looks at the final /plain
  // response, which has no encoding, and gives its text.
  auto moved = client_.Do(Request(Method::kGet, "moved"));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->ReadBody().value_or("?"), "plain text");
  // With keepBody false the body is discarded as it arrives, so it is empty although the server
  // sent gzip data.
  auto unread = client_.Do(Request(Method::kGet, "gz"), /*keepBody=*/false);
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ(unread->body, "");
}

struct RedirectCase {
  Method method;
  int code;
  // The method name expected on the request to Location.
  std::string nextMethod;
  // Whether the second request carries the original body and its Content-Length.
  bool bodyKept;
};

TEST_F(HttpClientTest, FollowsRedirectsWithTheMethodAndBodyRules) {
  // 301, 302 and 303 turn POST and PATCH into GET and drop the body. 307 and 308 keep the method
  // and the body. GET stays GET with no body throughout. In every case the request's own headers,
  // Content-Type and X-Consumer-Groups here, travel on, and the query in Location reaches the
  // second target.
  const RedirectCase cases[] = {
      {Method::kGet, 301, "GET", false},   {Method::kGet, 302, "GET", false},
      {Method::kGet, 303, "GET", false},   {Method::kGet, 307, "GET", false},
      {Method::kGet, 308, "GET", false},   {Method::kPost, 301, "GET", false},
      {Method::kPost, 302, "GET", false},  {Method::kPost, 303, "GET", false},
      {Method::kPost, 307, "POST", true},  {Method::kPost, 308, "POST", true},
      {Method::kPatch, 301, "GET", false}, {Method::kPatch, 302, "GET", false},
      {Method::kPatch, 303, "GET", false}, {Method::kPatch, 307, "PATCH", true},
      {Method::kPatch, 308, "PATCH", true},
  };
  const std::string body = "{\"status\":\"Failed\"}";
  for (const RedirectCase& c : cases) {
    std::string code = std::to_string(c.code);
    // ReasonPhrase gives each code its standard text, so only the code varies between cases.
    server_.Script({{"/from", {{"status_line", "HTTP/1.1 " + code + " " + std::string(ReasonPhrase(c.code))},
                               {"location", "/to?x=1"}}},
                    {"/to", {{"status_line", "HTTP/1.1 200 OK"}}}});
    std::optional<std::string> sent;
    if (c.method != Method::kGet) sent = body;
    HttpRequest request = Request(c.method, "from", sent);
    request.SetHeader("Content-Type", "application/json");
    request.SetHeader("X-Consumer-Groups", "ostrel.write");
    auto response = client_.Do(request);
    SCOPED_TRACE(std::string(MethodName(c.method)) + " " + code);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, "200 OK");
    json next = server_.Requests().back();
    EXPECT_EQ(next["target"], "/to?x=1");
    EXPECT_EQ(next["method"], c.nextMethod);
    EXPECT_EQ(BodyOf(next), c.bodyKept ? body : "");
    // Content-Length appears once, with the body's size, when the body is kept, and is absent
    // otherwise.
    std::vector<std::string> length;
    if (c.bodyKept) length.push_back(std::to_string(body.size()));
    EXPECT_EQ(HeaderValues(next, "Content-Length"), length);
    EXPECT_THAT(HeaderValues(next, "X-Consumer-Groups"), ElementsAre("ostrel.write"));
    EXPECT_THAT(HeaderValues(next, "Content-Type"), ElementsAre("application/json"));
  }
}

TEST_F(HttpClientTest, RedirectsThatAreNotFollowedAreReturned) {
  // A 307 or 302 without Location, and a 300 or 304 even with one, come back as the response
  // itself; no second request is made, so the last request recorded is /from.
  const std::pair<std::string, json> cases[] = {
      {"307 without Location", {{"status_line", "HTTP/1.1 307 Temporary Redirect"}}},
      {"302 without Location", {{"status_line", "HTTP/1.1 302 Found"}}},
      {"300", {{"status_line", "HTTP/1.1 300 Multiple Choices"}, {"location", "/to"}}},
      {"304", {{"status_line", "HTTP/1.1 304 Not Modified"}, {"location", "/to"}}},
  };
  for (const auto& [name, spec] : cases) {
    server_.Script({{"/from", spec}, {"/to", {{"status_line", "HTTP/1.1 200 OK"}}}});
    auto response = client_.Do(Request(Method::kPost, "from", std::string("{}")));
    ASSERT_TRUE(response.has_value()) << name;
    // substr(9) drops "HTTP/1.1 " (nine characters), leaving the code and phrase the status must
    // equal.
    EXPECT_EQ(response->status, spec["status_line"].get<std::string>().substr(9)) << name;
    EXPECT_EQ(server_.Requests().back()["target"], "/from") << name;
  }
}

TEST_F(HttpClientTest, AuthorizationTravelsOnlyToTheSameHostPortOrASubdomain) {
  TestServer other;
  // Every exchange starts at server_ under the name localhost, the host that SameOrSubdomainOf
  // compares against.
  const std::string base = server_.Base("localhost");
  struct Case {
    std::string location;
    const TestServer* reached;
    bool kept;
  };
  const Case cases[] = {
      {base + "to", &server_, true},
      {"/to", &server_, true},
      {server_.Base("sub.localhost") + "to", &server_, true},
      {server_.Base("127.0.0.1") + "to", &server_, false},
      {other.Base("localhost") + "to", &other, false},
  };
  for (const Case& c : cases) {
    server_.Script({{"/from", {{"status_line", "HTTP/1.1 302 Found"}, {"location", c.location}}},
                    {"/to", {{"status_line", "HTTP/1.1 200 OK"}}}});
    other.Script({{"/to", {{"status_line", "HTTP/1.1 200 OK"}}}});
    auto request = NewRequest(Method::kGet, base + "from");
    ASSERT_TRUE(request.has_value());
    request->SetHeader("Authorization", "secret-token");
    request->SetHeader("X-Consumer-Custom-Id", "1-1");
    auto response = client_.Do(*request);
    ASSERT_TRUE(response.has_value()) << c.location << ": " << response.error();
    // reached is the server that should receive the request to /to; its last record is checked.
    json last = c.reached->Requests().back();
    EXPECT_EQ(last["target"], "/to") << c.location;
    std::vector<std::string> authorization;
    if (c.kept) authorization.push_back("secret-token");
    EXPECT_EQ(HeaderValues(last, "Authorization"), authorization) << c.location;
    EXPECT_THAT(HeaderValues(last, "X-Consumer-Custom-Id"), ElementsAre("1-1")) << c.location;
  }
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndStopsAtTheEleventh) {
  json routes;
  // Route /ri redirects to /r(i+1) for i from 0 to 10, and /r11 answers 200.
  for (int i = 0; i < 11; ++i) {
    routes["/r" + std::to_string(i)] = {{"status_line", "HTTP/1.1 302 Found"},
                                        {"location", "/r" + std::to_string(i + 1)}};
  }
  routes["/r11"] = {{"status_line", "HTTP/1.1 200 OK"}};
  server_.Script(routes);
  // From /r1 the redirects are r1 to r2 and so on up to r10 to r11, ten in all, so the exchange
  // succeeds at /r11.
  auto ten = client_.Do(Request(Method::kGet, "r1"));
  ASSERT_TRUE(ten.has_value()) << ten.error();
  EXPECT_EQ(ten->status, "200 OK");
  EXPECT_EQ(server_.Requests().back()["target"], "/r11");
  // From /r0 eleven redirects are needed. Do stops after following ten, having last requested
  // /r10, and the error names /r11, the URL it would have gone to next.
  auto eleven = client_.Do(Request(Method::kGet, "r0"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), "Get \"" + server_.Base() + "r11\": stopped after 10 redirects");
  EXPECT_EQ(server_.Requests().back()["target"], "/r10");
}

TEST_F(HttpClientTest, AllRequestsOfARunShareOneConnectionAndOneHandshake) {
  // The "*" route answers with a gzip body; /moved adds a 307 hop.
  server_.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}, {"body", "{}"}, {"gzip", true}}},
                  {"/moved", {{"status_line", "HTTP/1.1 307 Temporary Redirect"}, {"location", "/x"}}}});
  // A second client with its own limit, sending over the same transport as the shared client.
  HttpClient own(kAddGroupsTimeLimit);
  ASSERT_TRUE(SharedHttpClient().Do(Request(Method::kGet, "ping"), false).has_value());
  ASSERT_TRUE(SharedHttpClient().Do(Request(Method::kPost, "v1/agents", std::string("{}"))).has_value());
  ASSERT_TRUE(SharedHttpClient().Do(Request(Method::kGet, "v1/agents/a")).has_value());
  ASSERT_TRUE(own.Do(Request(Method::kPost, "moved", std::string("{}")), false).has_value());
  ASSERT_TRUE(SharedHttpClient().Do(Request(Method::kPatch, "v1/agents/a", std::string("{}"))).has_value());
  // Six requests, because the 307 adds one. One connect and one TLS handshake show that the pool
  // is shared by both clients and that redirects, gzip bodies and bodies discarded with keepBody
  // false all leave the connection reusable.
  EXPECT_EQ(server_.Requests().size(), 6u);
  EXPECT_EQ(server_.CountEvents("connect"), 1);
  EXPECT_EQ(server_.CountEvents("handshake"), 1);
}

TEST_F(HttpClientTest, UnsupportedSchemesFailWhenSent) {
  // Both a bare word and an ftp URL pass NewRequest. Do refuses them with "unsupported protocol
  // scheme" after the prefix holding the URL as given, and no connection is attempted.
  for (const std::string url : {"ping", "ftp://127.0.0.1/ping"}) {
    auto request = NewRequest(Method::kGet, url);
    ASSERT_TRUE(request.has_value());
    auto response = client_.Do(*request);
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error(), StartsWith("Get \"" + url + "\": unsupported protocol scheme"));
  }
}

// ---- Certificates --------------------------------------------------------------------

TEST(HttpCertificates, AChainOrNameThatDoesNotVerifyFails) {
  HttpTestEnvironment environment;
  struct Case {
    std::string cert, key, name;
  };
  const Case cases[] = {
      {"selfsigned.pem", "selfsigned.key", ""},
      {"wronghost.pem", "wronghost.key", ""},
      {"server.pem", "server.key", "127.0.0.2"},  // loopback, not in the certificate
  };
  for (const Case& c : cases) {
    TestServer server(c.cert, c.key);
    server.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}}}});
    std::string url = server.Base(c.name) + "ping";
    auto response = SharedHttpClient().Do(*NewRequest(Method::kGet, url));
    ASSERT_FALSE(response.has_value()) << c.cert << " " << url;
    EXPECT_THAT(response.error(), StartsWith("Get \"" + url + "\": "));
    // Verification fails during the handshake, before any request line is sent, so the server
    // records nothing.
    EXPECT_THAT(server.Requests(), IsEmpty());
  }
}

TEST(HttpCertificates, TrustedRootsComeFromSslCertFileOrDir) {
  TestServer server;
  server.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}}}});
  std::string url = server.Base() + "ping";
  testing::TempDir hashed;
  // A directory of roots must hold OpenSSL's hashed file names, so ca.pem is copied into a
  // temporary directory and openssl rehash creates them.
  std::filesystem::copy_file(testing::CertFile("ca.pem"), hashed.File("ca.pem"));
  ASSERT_EQ(testing::RunChild({"/usr/bin/openssl", "rehash", hashed.path().string()},
                              hashed.File("log")), 0);
  {
    // The first block relies on what HttpTestEnvironment sets up alone; the second unsets
    // SSL_CERT_FILE and points SSL_CERT_DIR at the hashed directory.
    HttpTestEnvironment trusted;
    EXPECT_TRUE(SharedHttpClient().Do(*NewRequest(Method::kGet, url)).has_value());
  }
  {
    HttpTestEnvironment clean;
    ::unsetenv("SSL_CERT_FILE");
    ScopedEnv dir("SSL_CERT_DIR", hashed.path().string());
    auto response = SharedHttpClient().Do(*NewRequest(Method::kGet, url));
    EXPECT_TRUE(response.has_value()) << response.error();
  }
  {
    HttpTestEnvironment clean;
    ::unsetenv("SSL_CERT_FILE");
    // Without the reset, the pooled connection and cached TLS session from the earlier blocks
    // could serve this request. The reset forces a new handshake that reads the environment again,
    // now with SSL_CERT_FILE unset.
    ResetHttpTransportForTesting();
    auto response = SharedHttpClient().Do(*NewRequest(Method::kGet, url));
    EXPECT_FALSE(response.has_value()) << "the system's roots do not hold the test CA";
  }
}

// ---- Proxies ----------------------------------------------------------------------

TEST(HttpProxyExchange, TunnelsHttpsThroughTheProxyUnlessExcepted) {
  HttpTestEnvironment environment;
  TestServer server;
  server.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}}}});
  // The proxy and its request count are shared by all three blocks below.
  testing::TestProxy proxy({"sub.localhost"});
  std::string url = server.Base("sub.localhost") + "ping";
  {
    // A value without a scheme tunnels: the proxy sees one CONNECT to the target's host and port,
    // and the server still receives Host with the name used in the URL.
    ScopedEnv https("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
    auto response = SharedHttpClient().Do(*NewRequest(Method::kGet, url));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, "200 OK");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0]["method"], "CONNECT");
    EXPECT_EQ(proxy.Requests()[0]["target"], "sub.localhost:" + std::to_string(server.port()));
    EXPECT_THAT(HeaderValues(server.Requests().back(), "Host"),
                ElementsAre("sub.localhost:" + std::to_string(server.port())));
  }
  {
    ScopedEnv https("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    // https_proxy is overridden for sub.localhost by the no_proxy entry .LOCALHOST, matched
    // without case, so the proxy count stays at 1.
    ScopedEnv no("no_proxy", "example.org,.LOCALHOST");
    auto response = SharedHttpClient().Do(*NewRequest(Method::kGet, url));
    ASSERT_TRUE(response.has_value()) << "direct: " << response.error();
    EXPECT_EQ(proxy.Requests().size(), 1u);
  }
  {
    ScopedEnv https("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
    auto response = SharedHttpClient().Do(*NewRequest(Method::kGet, server.Base() + "ping"));
    ASSERT_TRUE(response.has_value()) << "loopback goes direct: " << response.error();
    EXPECT_EQ(proxy.Requests().size(), 1u);
  }
}

TEST(HttpProxyExchange, SendsPlainHttpThroughTheHttpProxyVariable) {
  HttpTestEnvironment environment;
  // Empty certificate and key give a plain-http server, so the request is chosen by HTTP_PROXY.
  TestServer server("", "");
  server.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}}}});
  testing::TestProxy proxy({"sub.localhost"});
  ScopedEnv http("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // HTTPS_PROXY points at port 1, so using the wrong variable would make the request fail.
  ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:1");
  std::string url = server.Base("sub.localhost") + "ping";
  auto response = SharedHttpClient().Do(*NewRequest(Method::kGet, url));
  ASSERT_TRUE(response.has_value()) << response.error();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A plain-http request goes to the proxy as an ordinary GET whose target is the absolute URL,
  // not as a CONNECT tunnel.
  EXPECT_EQ(proxy.Requests()[0]["method"], "GET");
  EXPECT_EQ(proxy.Requests()[0]["target"], url);
}

TEST(HttpProxyExchange, TheVariablesAreReadOnceAtTheFirstRequest) {
  HttpTestEnvironment environment;
  TestServer server;
  server.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}}}});
  testing::TestProxy proxy({"sub.localhost"});
  std::string url = server.Base("sub.localhost") + "ping";
  // The reset and CreateSharedHttpClient give a fresh transport created before HTTPS_PROXY is set.
  ResetHttpTransportForTesting();
  CreateSharedHttpClient();  // as main does, before the variables are looked at
  ::setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // Succeeds through the proxy, so creating the client did not read the variables; the first
  // request did.
  EXPECT_TRUE(SharedHttpClient().Do(*NewRequest(Method::kGet, url)).has_value());
  ::setenv("HTTPS_PROXY", "127.0.0.1:1", 1);  // too late: already read
  auto second = SharedHttpClient().Do(*NewRequest(Method::kGet, url));
  ::unsetenv("HTTPS_PROXY");
  ResetHttpTransportForTesting();
  EXPECT_TRUE(second.has_value()) << second.error();
  // Only use of the proxy is checked; the second request's success shows that the port-1 value set
  // later was not read.
  EXPECT_THAT(proxy.Requests(), Not(IsEmpty()));
}

// ---- HTTP/2 -----------------------------------------------------------------------------

TEST(HttpVersion2, FormsTheStatusTextFromTheCode) {
  HttpTestEnvironment environment;
  // The server answers the path "ping"; the "missing" path gives 404.
  testing::Http2Server server({std::pair<std::string, std::string>("ping", "pong")});
  ASSERT_TRUE(server.available()) << "nghttpd did not start";
  const std::pair<std::string, std::string> cases[] = {{"ping", "200 OK"},
                                                       {"missing", "404 Not Found"}};
  // HTTP/2 sends no reason phrase, so the status is the code plus ReasonPhrase: "200 OK" and "404
  // Not Found", with http2 set.
  for (const auto& [path, status] : cases) {
    auto response = SharedHttpClient().Do(*NewRequest(Method::kGet, server.Base() + path));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_TRUE(response->http2);
    EXPECT_EQ(response->status, status);
  }
}

}  // namespace
}  // namespace lumivar
