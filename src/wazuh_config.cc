// Placeholder until this module is written; every operation fails.
#include "wazuh.h"

namespace lumivar {
Result<> AddConfig() { return Err("not implemented"); }
Result<> removeConfigFile(const std::string&) { return Err("not implemented"); }
Result<> createConfigFile(const std::string&) { return Err("not implemented"); }
Result<> writeConfigFile(const std::string&, const std::string&) { return Err("not implemented"); }
}  // namespace lumivar
