// Placeholder until this module is written; every operation fails.
#include "wazuh.h"

namespace lumivar {
Result<std::string> EncodeRegisterPayload(const RegisterPayload&) { return Err("not implemented"); }
Result<std::string> EncodeAgentGroups(const AgentGroups&) { return Err("not implemented"); }
Result<std::string> EncodeUpdatePayload(const UpdatePayload&) { return Err("not implemented"); }
Result<RegisterAgentResponse> DecodeRegisterAgentResponse(std::string_view) { return Err("not implemented"); }
Result<Agent> DecodeAgent(std::string_view) { return Err("not implemented"); }
}  // namespace lumivar
