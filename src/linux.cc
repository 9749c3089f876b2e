// Placeholder until this module is written; every operation fails.
#include "linux.h"

namespace lumivar {
Result<> ProcessOsConfig() { return Err("not implemented"); }
Result<OsRelease> osRead() { return Err("not implemented"); }
Result<OsRelease> osRead(const std::string&, const std::string&) { return Err("not implemented"); }
Result<OsRelease> osReadFile(const std::string&) { return Err("not implemented"); }
Result<std::vector<std::string>> osParseFile(const std::string&) { return Err("not implemented"); }
Result<OsLine> osParseLine(std::string_view) { return Err("not implemented"); }
Result<std::string> GetConfigFile() { return Err("not implemented"); }
Result<std::string> GetConfigFile(const std::string&) { return Err("not implemented"); }
Result<> SetConfigGroup(const std::string&) { return Err("not implemented"); }
Result<> SetConfigGroup(const std::string&, const std::string&, const std::string&) { return Err("not implemented"); }
Result<> LinkAgent(const std::string&) { return Err("not implemented"); }
Result<> StartAgent() { return Err("not implemented"); }
Result<> RestartAgent() { return Err("not implemented"); }
Result<> LinkNessusAgent(const std::string&, const std::string&) { return Err("not implemented"); }
}  // namespace lumivar
