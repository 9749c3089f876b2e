// The entry point: options, usage text, action check and dispatch; the
// host's identity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace lumivar {

inline constexpr std::string_view kVersion = LUMIVAR_VERSION;

// Runs the installer with the process's arguments; returns the exit status
// when the run ends normally.
int Main(int argc, char** argv);

bool inArray(std::string_view value, const std::vector<std::string>& list);

Result<std::string> getHostname();
Result<std::string> getHostname(const std::string& procHostnamePath);
Result<std::string> generateHwID();
Result<std::string> generateHwID(const std::string& dbusPath, const std::string& etcPath);

}  // namespace lumivar
