// The scan agent stage: links the local Nessus Agent to its scan manager.
#pragma once

#include <string>

#include "result.h"

namespace lumivar {

Result<> SetupNessusAgent(const std::string& name, const std::string& groups);

}  // namespace lumivar
