// The agent operations of the management API: register, fetch, groups and
// status. Each sends one request and returns its record or one message.
#include <string>
#include <utility>

#include "config.h"
#include "http.h"
#include "logging.h"
#include "wazuh.h"

namespace lumivar {

namespace {

// Compared by exact equality with the whole status text, so "402 Payment required" or a trailing
// space does not match and falls through to the generic status failure.
constexpr std::string_view kPaymentRequired = "402 Payment Required";

// Appends the id as one escaped path segment, so "../admin" becomes "..%2Fadmin". ApiUrl must end
// in a slash, because "v1/agents/" is joined directly.
std::string AgentUrl(const Config& config, const std::string& id) {
  return config.ApiUrl + "v1/agents/" + PathSegment(id);
}

// A JSON request of the agent operations: Content-Type and identity headers.
void AddAgentHeaders(HttpRequest& request, const Config& config, std::string_view token,
                     std::string_view scope) {
  // Set on every request, including the body-less GET, which the tests show still carries
  // application/json but no Content-Length.
  request.SetHeader("Content-Type", std::string(kJsonContentType));
  // The tests show the environment decides the headers: production sends the token bare as
  // Authorization, while "dev" sends the scope as X-Consumer-Groups plus X-Consumer-Custom-Id and
  // no Authorization.
  AddIdentityHeaders(request, config.Environment, token, scope);
}

// The registration answer that means the account has run out of credits:
// the exact text over HTTP/1.x, any 402 over HTTP/2.
bool OutOfCredits(const HttpResponse& response) {
  // Over HTTP/1.x only the exact text counts, so "402 Payment required" is not treated as out of
  // credits. Over HTTP/2 the numeric code alone decides.
  return response.status == kPaymentRequired || (response.http2 && response.code == 402);
}

// Reads the body, passes a read failure through, and otherwise hands the text to the given
// decoder. Callers replace either error with their own message, so a corrupt compressed body and
// non-JSON text end the same way.
template <class Record>
Result<Record> DecodeBody(const HttpResponse& response,
                          Result<Record> (*decode)(std::string_view)) {
  auto body = response.ReadBody();
  if (!body) return Err(body.error());
  return decode(*body);
}

}  // namespace

// Sends six configuration fields as a POST with write scope and ApiToken. Failures are checked in
// this order: transport failure (logged), out of credits (not logged), any other status (logged
// with its text), then decode failure (not logged).
Result<RegisterAgentResponse> registerAgent() {
  const Config& config = GetConfig();
  RegisterPayload payload;
  payload.HardwareId = config.HardwareId;
  payload.Kestrow = config.Kestrow;
  payload.FriendlyName = config.FriendlyName;
  payload.HostingType = config.HostingType;
  payload.Os = config.OperatingSystem;
  payload.Sid = config.Sid;
  auto body = EncodeRegisterPayload(payload);
  if (!body) return Err("Unable to encode the register request payload");
  auto request = NewRequest(Method::kPost, config.ApiUrl + "v1/agents", std::move(*body));
  // An unparsable ApiUrl, such as one with port 99999, stops here before anything is sent.
  if (!request) return Err("Unable to create the Lumivar Agent registration request");
  AddAgentHeaders(*request, config, config.ApiToken, kScopeWrite);
  auto response = SharedHttpClient().Do(*request);
  if (!response) {
    // The transport detail goes only to the debug log; the caller always gets the fixed message.
    Debugf("Failed to register the agent: %s", response.error());
    return Err("Failed to register the agent with the registration API");
  }
  // Must come before the status check below, or a 402 would get the generic message.
  if (OutOfCredits(*response)) {
    return Err("Failed to register the agent due to not having enough Lumivar credits");
  }
  // Only the exact "200 OK" passes, so "201 Created" is a failure.
  if (response->status != kStatusOK) {
    Debugf("Failed to get a successful response from the registration API: %s", response->status);
    return Err("Failed to retrieve a succesful response from the registration API");
  }
  auto record = DecodeBody(*response, DecodeRegisterAgentResponse);
  if (!record) return Err("Unable to decode the response from the registration API correctly");
  return record;
}

// Fetches the record with "?linking_key=true" under read scope. A transport failure and a non-OK
// status share one message naming the raw id, and no path of this function logs.
Result<Agent> GetAgent(const std::string& id) {
  const Config& config = GetConfig();
  auto request = NewRequest(Method::kGet, AgentUrl(config, id) + "?linking_key=true");
  if (!request) return Err("Failed to build the request for the agent linking key");
  AddAgentHeaders(*request, config, config.ApiToken, kScopeRead);
  auto response = SharedHttpClient().Do(*request);
  if (!response || response->status != kStatusOK) {
    return Err(Sprintf("Failed to get the linking key for the agent: %s", id));
  }
  auto record = DecodeBody(*response, DecodeAgent);
  if (!record) return Err("Failed to decode the response for the agent linking key");
  return record;
}

// Authenticates with the caller's token rather than config.ApiToken. The groups are encoded as
// {"groups":[...]}, and an empty list becomes {"groups":[]}.
Result<> AddGroups(const std::string& token, const Agent& agent,
                   const std::vector<std::string>& groups) {
  const Config& config = GetConfig();
  auto body = EncodeAgentGroups(AgentGroups{groups});
  if (!body) {
    Debugf("failed to decode the groups array: %s", body.error());
    return Err("Failed to decode the agent groups");
  }
  auto request =
      NewRequest(Method::kPost, AgentUrl(config, agent.Data.Id) + "/groups", std::move(*body));
  if (!request) {
    Debugf("Failed to build the add groups request: %s", request.error());
    return Err("Failed to build the add groups request");
  }
  AddAgentHeaders(*request, config, token, kScopeWrite);
  // A client of its own, on the shared transport, with its own bound.
  const HttpClient client(kAddGroupsTimeLimit);
  // The body is not kept, so only the status line decides success. The test whose answer has a
  // corrupt compressed body still succeeds.
  auto response = client.Do(*request, /*keepBody=*/false);
  if (!response || response->status != kStatusOK) {
    // Logs the status text when an answer arrived, and the transport error otherwise.
    Debugf("Failed to get a successful response when adding the groups to the agent: %s",
           response ? response->status : response.error());
    return Err("Failed to get a successful response when adding the groups to the agent");
  }
  return {};
}

// PATCHes {"status":...} to the agent's path and returns the updated record. "Completed" gives a
// 22-byte body.
Result<Agent> updateAgentStatus(const std::string& id, const std::string& status) {
  const Config& config = GetConfig();
  auto body = EncodeUpdatePayload(UpdatePayload{status});
  if (!body) return Err("Unable to encode the update agent request payload");
  auto request = NewRequest(Method::kPatch, AgentUrl(config, id), std::move(*body));
  if (!request) return Err("Unable to create the request to update the agent status");
  AddAgentHeaders(*request, config, config.ApiToken, kScopeWrite);
  auto response = SharedHttpClient().Do(*request);
  if (!response || response->status != kStatusOK) {
    Debugf("Failed to get a successful response from updating the agent status: %s",
           response ? response->status : response.error());
    // Names the id, while the cause goes only to the debug line above.
    return Err(Sprintf("Failed to update the Lumivar Agent status: %s", id));
  }
  auto record = DecodeBody(*response, DecodeAgent);
  if (!record) return Err("Failed to decode the response for updating the agent");
  return record;
}

}  // namespace lumivar
