// Linux host facts and the local agents' tools: distribution detection, the
// agent configuration template and ownership, and the tool runs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace lumivar {

using OsRelease = std::map<std::string, std::string>;

inline constexpr std::string_view kOsReleasePath = "/etc/os-release";
inline constexpr std::string_view kOsReleaseFallbackPath = "/usr/lib/os-release";
inline constexpr std::string_view kAgentTemplatePath = "/opt/lumivar/templates/wazuh/agent.conf";
inline constexpr std::string_view kPasswdPath = "/etc/passwd";
inline constexpr std::string_view kGroupPath = "/etc/group";

// ---- Distribution detection ----------------------------------------------
Result<> ProcessOsConfig();
// The same with the two os-release candidates given.
Result<> ProcessOsConfig(const std::string& primary, const std::string& fallback);
Result<OsRelease> osRead();
Result<OsRelease> osRead(const std::string& primary, const std::string& fallback);
Result<OsRelease> osReadFile(const std::string& path);
Result<std::vector<std::string>> osParseFile(const std::string& path);
struct OsLine {
  std::string key;
  std::string value;
};
Result<OsLine> osParseLine(std::string_view line);

// ---- The Wazuh agent's configuration template and ownership --------------
// Renders the template; an unreadable template is an error (see AddConfig).
Result<std::string> GetConfigFile();
Result<std::string> GetConfigFile(const std::string& templatePath);
Result<> SetConfigGroup(const std::string& path);
Result<> SetConfigGroup(const std::string& path, const std::string& passwdPath,
                        const std::string& groupPath);

// ---- The agents' tools -----------------------------------------------------
Result<> LinkAgent(const std::string& linkingKey);
Result<> StartAgent();
Result<> RestartAgent();
Result<> LinkNessusAgent(const std::string& name, const std::string& groups);

}  // namespace lumivar
