// Placeholder until this module is written; every operation fails.
#include "nessus.h"

namespace lumivar {
Result<> SetupNessusAgent(const std::string&, const std::string&) { return Err("not implemented"); }
}  // namespace lumivar
