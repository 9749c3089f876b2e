// Placeholder until this module is written; every operation fails.
#include "main.h"
#include "logging.h"

namespace lumivar {
int Main(int, char**) { InitLogging(false, false); Infof("Version: %s", kVersion); Fatalf("An invalid action was provided"); }
bool inArray(std::string_view, const std::vector<std::string>&) { return false; }
Result<std::string> getHostname() { return Err("not implemented"); }
Result<std::string> getHostname(const std::string&) { return Err("not implemented"); }
Result<std::string> generateHwID() { return Err("not implemented"); }
Result<std::string> generateHwID(const std::string&, const std::string&) { return Err("not implemented"); }
}  // namespace lumivar
