// Placeholder until this module is written; every operation fails.
#include "config.h"

namespace lumivar {
Config& GetConfig() { static Config config; return config; }
Result<> NewConfig(const std::string&) { return Err("not implemented"); }
Result<> CheckYaml() { return Err("not implemented"); }
}  // namespace lumivar
namespace lumivar {
Result<> DecodeConfigYaml(std::string_view, Config&) { return Err("not implemented"); }
Result<std::string> EncodeConfigFile(const ConfigFile&) { return Err("not implemented"); }
}  // namespace lumivar
