/*
 * Tests the four agent operations against a local server whose answers are scripted per request
 * path, or for every path with "*". Each test calls an operation, then checks the returned record
 * or message, the debug lines caught by a CaptureLog, and the request the server recorded: method,
 * target, headers and body. The fixture points ApiUrl at the server under "ostrel/" and fills the
 * run configuration in SetUp, then restores the saved copy in TearDown. Most tests run a table of
 * cases through one operation and re-script the server for each case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.h"
#include "config.h"
#include "http_testserver.h"
#include "wazuh.h"

namespace lumivar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::BodyOf;
using testing::CaptureLog;
using testing::HeaderValues;
using testing::HttpTestEnvironment;
using testing::TestServer;
using nlohmann::json;

// Checked directly against the Authorization header, so the token is sent as is, with nothing in
// front of it.
const std::string kToken = "0123456789abcdef0123456789abcdef";
// One full record, shared by the fetch and update tests, which check its id, linking_key, user_id
// and kestrow_enabled fields.
const std::string kAgentJson =
    R"({"data":{"id":"agent-7","status":"Pending","kestrow_enabled":true,"user_id":"user-3",)"
    R"("linking_key":"MDAxIGFnZW50","created_at":"2024-01-01T00:00:00Z","updated_at":"x"}})";

// A script entry with only a status line and a body. Entries with other keys, such as gzip,
// corrupt_gzip, drop or delay, are written inline instead.
json Answer(const std::string& statusLine, const std::string& body = "") {
  return {{"status_line", statusLine}, {"body", body}};
}

class AgentApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config& config = GetConfig();
    // Ends with a slash because the operations append "v1/agents" directly.
    config.ApiUrl = server_.Base() + "ostrel/";
    config.Environment = "production";
    config.ApiToken = kToken;
    config.HardwareId = "4c4c4544-0042";
    config.Kestrow = false;
    config.FriendlyName = "web & db <1> \xc3\xa9t\xc3\xa9";
    config.HostingType = "External";
    config.OperatingSystem = "Linux";
    // Also set, but the expected body's "os":"Linux" shows that OperatingSystem is the field that
    // is sent.
    config.Os = "linux";
    // The expected body keeps the negative value as "sid":-1.
    config.Sid = -1;
  }
  void TearDown() override { GetConfig() = saved_; }

  // The most recent request the server recorded. Call it only after an operation has reached the
  // server.
  json LastRequest() const { return server_.Requests().back(); }

  // Initialised when the fixture is constructed, before SetUp changes anything, so TearDown
  // restores the configuration as it was.
  Config saved_ = GetConfig();
  HttpTestEnvironment environment_;
  TestServer server_;
  // Catches debug output for the whole test. Loops make a local CaptureLog so that each case sees
  // only its own lines.
  CaptureLog log_;
};

// ---- registerAgent -------------------------------------------------------------------

TEST_F(AgentApiTest, RegisterPostsThePayloadAndReturnsTheNewId) {
  const std::string answer = R"({"data":{"id":"agent-7"},"meta":{"location":"/v1/agents/agent-7"}})";
  struct Case {
    std::string environment;
    json response;
  };
  // The dev case also gzip-compresses the answer, so decoding of a compressed body is exercised.
  const Case cases[] = {
      {"production", Answer("HTTP/1.1 200 OK", answer)},
      {"dev", {{"status_line", "HTTP/1.1 200 OK"}, {"body", answer}, {"gzip", true}}},
  };
  for (const Case& c : cases) {
    GetConfig().Environment = c.environment;
    server_.Script({{"/ostrel/v1/agents", c.response}});
    auto registered = registerAgent();
    ASSERT_TRUE(registered.has_value()) << registered.error();
    EXPECT_EQ(registered->Data.Id, "agent-7");
    EXPECT_EQ(registered->Meta.Location, "/v1/agents/agent-7");
    json sent = LastRequest();
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["target"], "/ostrel/v1/agents");
    // Fields appear in a fixed order, and the escaped friendly name must match byte for byte.
    const std::string body =
        R"({"hardware_id":"4c4c4544-0042","kestrow":false,)"
        R"("friendly_name":"web \u0026 db \u003c1\u003e )" "\xc3\xa9t\xc3\xa9" R"(",)"
        R"("hosting_type":"External","os":"Linux","sid":-1})";
    EXPECT_EQ(BodyOf(sent), body);
    // Counts bytes, so each two-byte UTF-8 character adds 2 to the length.
    EXPECT_THAT(HeaderValues(sent, "Content-Length"), ElementsAre(std::to_string(body.size())));
    EXPECT_THAT(HeaderValues(sent, "Content-Type"), ElementsAre("application/json"));
    // In dev, the scope and custom id replace Authorization. In production only the bare token is
    // sent.
    if (c.environment == "dev") {
      EXPECT_THAT(HeaderValues(sent, "X-Consumer-Groups"), ElementsAre("ostrel.write"));
      EXPECT_THAT(HeaderValues(sent, "X-Consumer-Custom-Id"), ElementsAre("1-1"));
      EXPECT_THAT(HeaderValues(sent, "Authorization"), IsEmpty());
    } else {
      EXPECT_THAT(HeaderValues(sent, "Authorization"), ElementsAre(kToken));
      EXPECT_THAT(HeaderValues(sent, "X-Consumer-Groups"), IsEmpty());
    }
  }
  // Covers both cases: a successful registration writes no debug line.
  EXPECT_EQ(log_.text(), "");
}

// The exact 402 text gets the credit message with no log line. The other 402 texts and 201 get the
// generic message, with their status text logged verbatim. Decode failures produce no log line.
TEST_F(AgentApiTest, RegisterFailuresGiveTheirMessagesAndDebugLines) {
  struct Case {
    json response;
    std::string error;
    std::string debug;  // the whole captured log
  };
  const std::string good = R"({"data":{"id":"agent-7"}})";
  const Case cases[] = {
      {Answer("HTTP/1.1 402 Payment Required", good),
       "Failed to register the agent due to not having enough Lumivar credits", ""},
      {Answer("HTTP/1.1 402 Payment required", good),
       "Failed to retrieve a succesful response from the registration API",
       "[debug] Failed to get a successful response from the registration API: 402 Payment "
       "required\n"},
      {Answer("HTTP/1.1 402 Payment Required ", good),
       "Failed to retrieve a succesful response from the registration API",
       "[debug] Failed to get a successful response from the registration API: 402 Payment "
       "Required \n"},
      {Answer("HTTP/1.1 201 Created", good),
       "Failed to retrieve a succesful response from the registration API",
       "[debug] Failed to get a successful response from the registration API: 201 Created\n"},
      {Answer("HTTP/1.1 200 OK", "not json"),
       "Unable to decode the response from the registration API correctly", ""},
      {Answer("HTTP/1.1 200 OK", ""),
       "Unable to decode the response from the registration API correctly", ""},
      {{{"status_line", "HTTP/1.1 200 OK"}, {"corrupt_gzip", true}},
       "Unable to decode the response from the registration API correctly", ""},
  };
  for (const Case& c : cases) {
    server_.Script({{"/ostrel/v1/agents", c.response}});
    // A fresh capture per case, because the debug field is compared with the whole log.
    CaptureLog log;
    auto registered = registerAgent();
    SCOPED_TRACE(c.response.dump());
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), c.error);
    EXPECT_EQ(log.text(), c.debug);
  }
}

// A "null" body succeeds with an empty id. Leading spaces, extra fields and trailing text after
// the object are accepted.
TEST_F(AgentApiTest, RegisterAcceptsNullAndPartialAnswers) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", ""},
      {R"({"data":{"id":"a1"}})", "a1"},
      {R"(  {"data":{"id":"a2"},"extra":[1,2]} trailing)", "a2"},
  };
  for (const auto& [body, id] : cases) {
    server_.Script({{"/ostrel/v1/agents", Answer("HTTP/1.1 200 OK", body)}});
    auto registered = registerAgent();
    ASSERT_TRUE(registered.has_value()) << body << ": " << registered.error();
    EXPECT_EQ(registered->Data.Id, id);
  }
}

TEST_F(AgentApiTest, RegisterTransportFailureIsLoggedAndSummarised) {
  // The connection is dropped, so the failure is a transport error rather than a status.
  server_.Script({{"/ostrel/v1/agents", {{"drop", true}}}});
  auto registered = registerAgent();
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error(), "Failed to register the agent with the registration API");
  // The debug line gives the method and the full URL before the transport detail, which varies and
  // is therefore only prefix-matched.
  EXPECT_THAT(log_.text(), StartsWith("[debug] Failed to register the agent: Post \"" +
                                      server_.Base() + "ostrel/v1/agents\": "));
}

// ---- GetAgent ------------------------------------------------------------------------------

TEST_F(AgentApiTest, GetAgentFetchesTheRecordWithItsLinkingKey) {
  // Switches to dev so the read scope appears in X-Consumer-Groups.
  GetConfig().Environment = "dev";
  server_.Script({{"/ostrel/v1/agents/agent-7", Answer("HTTP/1.1 200 OK", kAgentJson)}});
  auto agent = GetAgent("agent-7");
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(agent->Data.Id, "agent-7");
  EXPECT_EQ(agent->Data.LinkingKey, "MDAxIGFnZW50");
  EXPECT_EQ(agent->Data.UserId, "user-3");
  EXPECT_TRUE(agent->Data.KestrowEnabled);
  json sent = LastRequest();
  EXPECT_EQ(sent["method"], "GET");
  EXPECT_EQ(sent["target"], "/ostrel/v1/agents/agent-7?linking_key=true");
  EXPECT_THAT(HeaderValues(sent, "Content-Type"), ElementsAre("application/json"));
  EXPECT_THAT(HeaderValues(sent, "X-Consumer-Groups"), ElementsAre("ostrel.read"));
  // A GET sends neither a body nor a Content-Length.
  EXPECT_THAT(HeaderValues(sent, "Content-Length"), IsEmpty());
  EXPECT_EQ(BodyOf(sent), "");
}

// A slash, "?", "#" or space in the id is escaped, so the id never leaves its segment and
// "linking_key=true" stays the only query.
TEST_F(AgentApiTest, AnAgentIdStaysOnePathSegment) {
  server_.Script({{"*", Answer("HTTP/1.1 200 OK", kAgentJson)}});
  const std::pair<std::string, std::string> cases[] = {
      {"../admin", "/ostrel/v1/agents/..%2Fadmin?linking_key=true"},
      {"a?linking_key=false#x", "/ostrel/v1/agents/a%3Flinking_key%3Dfalse%23x?linking_key=true"},
      {"a b/c", "/ostrel/v1/agents/a%20b%2Fc?linking_key=true"},
  };
  for (const auto& [id, target] : cases) {
    ASSERT_TRUE(GetAgent(id).has_value()) << id;
    EXPECT_EQ(LastRequest()["target"], target);
  }
}

// Status, reply text and transport failures share one message with the raw id "a/7". A numeric
// user_id and truncated JSON both fail decoding. No case logs anything.
TEST_F(AgentApiTest, GetAgentFailuresNameTheIdAndLogNothing) {
  struct Case {
    json response;
    std::string error;
  };
  const Case cases[] = {
      {Answer("HTTP/1.1 404 Not Found", kAgentJson), "Failed to get the linking key for the agent: a/7"},
      {Answer("HTTP/1.1 200 Fine", kAgentJson), "Failed to get the linking key for the agent: a/7"},
      {{{"drop", true}}, "Failed to get the linking key for the agent: a/7"},
      {Answer("HTTP/1.1 200 OK", R"({"data":{"user_id":42}})"),
       "Failed to decode the response for the agent linking key"},
      {Answer("HTTP/1.1 200 OK", R"({"data":{"id":"a")"),
       "Failed to decode the response for the agent linking key"},
  };
  for (const Case& c : cases) {
    server_.Script({{"*", c.response}});
    CaptureLog log;
    auto agent = GetAgent("a/7");
    ASSERT_FALSE(agent.has_value()) << c.response.dump();
    EXPECT_EQ(agent.error(), c.error);
    EXPECT_EQ(log.text(), "");
  }
}

// ---- AddGroups ---------------------------------------------------------------------------

TEST_F(AgentApiTest, AddGroupsPostsTheListWithTheGivenToken) {
  // The corrupt compressed body is never read, because AddGroups discards it, so the call still
  // succeeds.
  server_.Script({{"*", {{"status_line", "HTTP/1.1 200 OK"}, {"corrupt_gzip", true}}}});
  Agent agent;
  agent.Data.Id = "agent-7";
  const std::vector<std::string> groups = {"default", "ubuntu-debian", "KestrowAgents", "freemium"};
  auto added = AddGroups("token-from-caller", agent, groups);
  ASSERT_TRUE(added.has_value()) << added.error();
  json sent = LastRequest();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["target"], "/ostrel/v1/agents/agent-7/groups");
  EXPECT_EQ(BodyOf(sent), R"({"groups":["default","ubuntu-debian","KestrowAgents","freemium"]})");
  // The caller's token is sent, not config.ApiToken.
  EXPECT_THAT(HeaderValues(sent, "Authorization"), ElementsAre("token-from-caller"));
  EXPECT_THAT(HeaderValues(sent, "Content-Type"), ElementsAre("application/json"));
  EXPECT_EQ(log_.text(), "");

  // Dev with an empty list: the body is {"groups":[]}, and the scope header replaces
  // Authorization.
  GetConfig().Environment = "dev";
  ASSERT_TRUE(AddGroups("token-from-caller", agent, {}).has_value());
  sent = LastRequest();
  EXPECT_EQ(BodyOf(sent), R"({"groups":[]})");
  EXPECT_THAT(HeaderValues(sent, "X-Consumer-Groups"), ElementsAre("ostrel.write"));
  EXPECT_THAT(HeaderValues(sent, "Authorization"), IsEmpty());
}

TEST_F(AgentApiTest, AddGroupsFailuresAreLoggedAndSummarised) {
  Agent agent;
  agent.Data.Id = "agent-7";
  const std::string message = "Failed to get a successful response when adding the groups to the agent";
  server_.Script({{"*", Answer("HTTP/1.1 500 Internal Server Error")}});
  auto added = AddGroups(kToken, agent, {"default"});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), message);
  // A failure status is logged with its full text.
  EXPECT_EQ(log_.text(), "[debug] " + message + ": 500 Internal Server Error\n");

  // With the scoped 300 ms limit in force and a delayed answer, the test expects a transport
  // error, logged with the POST method and URL.
  ScopedHttpTimeLimit shortLimit(std::chrono::milliseconds(300));
  server_.Script({{"*", {{"delay", 3}}}});
  // A new capture, so only the second failure's line is seen.
  CaptureLog log;
  added = AddGroups(kToken, agent, {"default"});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), message);
  EXPECT_THAT(log.text(), StartsWith("[debug] " + message + ": Post \"" + server_.Base() +
                                     "ostrel/v1/agents/agent-7/groups\": "));
}

// ---- updateAgentStatus ---------------------------------------------------------------------

TEST_F(AgentApiTest, UpdateStatusPatchesAndReturnsTheRecord) {
  server_.Script({{"/ostrel/v1/agents/agent-7", Answer("HTTP/1.1 200 OK", kAgentJson)}});
  auto updated = updateAgentStatus("agent-7", "Completed");
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->Data.LinkingKey, "MDAxIGFnZW50");
  json sent = LastRequest();
  EXPECT_EQ(sent["method"], "PATCH");
  EXPECT_EQ(sent["target"], "/ostrel/v1/agents/agent-7");
  EXPECT_EQ(BodyOf(sent), R"({"status":"Completed"})");
  // The 22 bytes of {"status":"Completed"}.
  EXPECT_THAT(HeaderValues(sent, "Content-Length"), ElementsAre("22"));
  EXPECT_THAT(HeaderValues(sent, "Authorization"), ElementsAre(kToken));
}

// An empty 200 body fails decoding with no log line. A 404 and a dropped connection both give the
// message naming the id, logged with the status or with Patch and the URL.
TEST_F(AgentApiTest, UpdateStatusFailures) {
  struct Case {
    json response;
    std::string error;
    std::string debug;
  };
  const Case cases[] = {
      {Answer("HTTP/1.1 200 OK", ""), "Failed to decode the response for updating the agent", ""},
      {Answer("HTTP/1.1 404 Not Found", kAgentJson), "Failed to update the Lumivar Agent status: agent-7",
       "[debug] Failed to get a successful response from updating the agent status: 404 Not Found\n"},
      {{{"drop", true}}, "Failed to update the Lumivar Agent status: agent-7",
       "[debug] Failed to get a successful response from updating the agent status: Patch \"" +
           server_.Base() + "ostrel/v1/agents/agent-7\": "},
  };
  for (const Case& c : cases) {
    server_.Script({{"*", c.response}});
    CaptureLog log;
    auto updated = updateAgentStatus("agent-7", "Failed");
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), c.error);
    EXPECT_THAT(log.text(), StartsWith(c.debug));
    // StartsWith on an empty prefix always passes, so an empty expectation is checked exactly
    // here.
    if (c.debug.empty()) {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST_F(AgentApiTest, RequestsThatCannotBeBuiltAreNeverSent) {
  // Port 99999 cannot be parsed, so every operation fails while building its request.
  GetConfig().ApiUrl = "https://api.example:99999/";
  Agent agent;
  agent.Data.Id = "agent-7";
  EXPECT_EQ(registerAgent().error(), "Unable to create the Lumivar Agent registration request");
  EXPECT_EQ(GetAgent("agent-7").error(), "Failed to build the request for the agent linking key");
  EXPECT_EQ(AddGroups(kToken, agent, {"default"}).error(), "Failed to build the add groups request");
  EXPECT_EQ(updateAgentStatus("agent-7", "Failed").error(),
            "Unable to create the request to update the agent status");
  // Of the four, only AddGroups logs a build failure, so its line is the first in the log.
  EXPECT_THAT(log_.text(), StartsWith("[debug] Failed to build the add groups request: parse \""));
  // No failed build reaches the server.
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// ---- Over HTTP/2 -----------------------------------------------------------------------------

TEST_F(AgentApiTest, OverHttp2TheStatusTextComesFromTheCode) {
  // Over HTTP/2 the status text is derived from the code, so 201 logs as "201 Created", and a 402
  // gets the credit message whatever its text.
  const std::string good = R"({"data":{"id":"agent-9"}})";
  struct Case {
    int code;
    std::string error;  // empty: registered
    std::string debug;
  };
  const Case cases[] = {
      {200, "", ""},
      {402, "Failed to register the agent due to not having enough Lumivar credits", ""},
      {201, "Failed to retrieve a succesful response from the registration API",
       "[debug] Failed to get a successful response from the registration API: 201 Created\n"},
  };
  for (const Case& c : cases) {
    // A new server per case answers every request with the case's code and the same body.
    testing::FixedHttp2Server server(c.code, good);
    GetConfig().ApiUrl = server.Base();
    CaptureLog log;
    auto registered = registerAgent();
    SCOPED_TRACE(c.code);
    // Each call sends exactly one request: no retries.
    EXPECT_EQ(server.RequestCount(), 1u);
    if (c.error.empty()) {
      ASSERT_TRUE(registered.has_value()) << registered.error();
      EXPECT_EQ(registered->Data.Id, "agent-9");
    } else {
      ASSERT_FALSE(registered.has_value());
      EXPECT_EQ(registered.error(), c.error);
    }
    EXPECT_EQ(log.text(), c.debug);
  }
}

// ---- A whole run -------------------------------------------------------------------------------

TEST_F(AgentApiTest, ARunUsesOneConnectionAndOneTlsHandshake) {
  server_.Script({
      {"/ostrel/ping", Answer("HTTP/1.1 200 OK", "pong")},
      {"/ostrel/v1/agents", Answer("HTTP/1.1 200 OK", R"({"data":{"id":"agent-7"}})")},
      {"/ostrel/v1/agents/agent-7", Answer("HTTP/1.1 200 OK", kAgentJson)},
      {"/ostrel/v1/agents/agent-7/groups", Answer("HTTP/1.1 200 OK")},
  });
  // Sends the first GET in the method list below, to the scripted ping path.
  CheckTreskConnection();
  auto registered = registerAgent();
  ASSERT_TRUE(registered.has_value()) << registered.error();
  auto agent = GetAgent(registered->Data.Id);
  ASSERT_TRUE(agent.has_value()) << agent.error();
  ASSERT_TRUE(AddGroups(kToken, *agent, {"default", "ubuntu-debian"}).has_value());
  ASSERT_TRUE(updateAgentStatus(agent->Data.Id, "Completed").has_value());
  std::vector<std::string> methods;
  for (const json& r : server_.Requests()) methods.push_back(r["method"]);
  // The run's order: ping, register, fetch, groups, status.
  EXPECT_THAT(methods, ElementsAre("GET", "POST", "GET", "POST", "PATCH"));
  // Five requests share one connection and one TLS handshake, so the AddGroups client reuses the
  // shared transport.
  EXPECT_EQ(server_.CountEvents("connect"), 1);
  EXPECT_EQ(server_.CountEvents("handshake"), 1);
}

}  // namespace
}  // namespace lumivar
