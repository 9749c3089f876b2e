// Placeholder until this module is written; every operation fails.
#include "config.h"

namespace lumivar {
Config& GetConfig() { static Config config; return config; }
Result<> NewConfig(const std::string&) { return Err("not implemented"); }
Result<> CheckYaml() { return Err("not implemented"); }
}  // namespace lumivar
