// The JSON bodies of the agent operations: request payloads as written and
// response records as read.
#include "json.h"
#include "wazuh.h"

namespace lumivar {

Result<std::string> EncodeRegisterPayload(const RegisterPayload& payload) {
  json::Writer writer;
  writer.BeginObject()
      .Key("hardware_id").String(payload.HardwareId)
      .Key("kestrow").Bool(payload.Kestrow)
      .Key("friendly_name").String(payload.FriendlyName)
      .Key("hosting_type").String(payload.HostingType)
      .Key("os").String(payload.Os)
      .Key("sid").Int(payload.Sid)
      .EndObject();
  return writer.Take();
}

Result<std::string> EncodeAgentGroups(const AgentGroups& groups) {
  json::Writer writer;
  writer.BeginObject().Key("groups");
  if (groups.Groups) {
    writer.BeginArray();
    for (const std::string& group : *groups.Groups) writer.String(group);
    writer.EndArray();
  } else {
    writer.Null();
  }
  writer.EndObject();
  return writer.Take();
}

Result<std::string> EncodeUpdatePayload(const UpdatePayload& payload) {
  json::Writer writer;
  writer.BeginObject().Key("status").String(payload.Status).EndObject();
  return writer.Take();
}

Result<RegisterAgentResponse> DecodeRegisterAgentResponse(std::string_view body) {
  RegisterAgentResponse response;
  const json::Field data[] = {{"id", &response.Data.Id}};
  const json::Field meta[] = {{"location", &response.Meta.Location}};
  const json::Field record[] = {{"data", json::Fields(data)}, {"meta", json::Fields(meta)}};
  if (auto decoded = json::DecodeObject(body, record); !decoded) return Err(decoded.error());
  return response;
}

Result<Agent> DecodeAgent(std::string_view body) {
  Agent agent;
  Agent::DataRecord& d = agent.Data;
  const json::Field data[] = {
      {"id", &d.Id},
      {"status", &d.Status},
      {"kestrow_enabled", &d.KestrowEnabled},
      {"user_id", &d.UserId},
      {"linking_key", &d.LinkingKey},
      {"created_at", &d.CreatedAt},
      {"updated_at", &d.UpdatedAt},
  };
  const json::Field record[] = {{"data", json::Fields(data)}};
  if (auto decoded = json::DecodeObject(body, record); !decoded) return Err(decoded.error());
  return agent;
}

}  // namespace lumivar
