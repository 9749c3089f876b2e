// Placeholder until this module is written; every operation fails.
#include "wazuh.h"

namespace lumivar {
Result<RegisterAgentResponse> registerAgent() { return Err("not implemented"); }
Result<Agent> GetAgent(const std::string&) { return Err("not implemented"); }
Result<> AddGroups(const std::string&, const Agent&, const std::vector<std::string>&) { return Err("not implemented"); }
Result<Agent> updateAgentStatus(const std::string&, const std::string&) { return Err("not implemented"); }
}  // namespace lumivar
