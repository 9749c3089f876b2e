// The entry point: options, usage text, action check and dispatch; the
// host's identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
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

// ---- Seams of the entry point and host identity, for tests ---------------

// The values of the ten command-line options.
struct CommandLine {
  std::string token{};
  std::string type{};
  int64_t sid = 0;
  bool kestrow = false;
  std::string name{};
  std::string action{};
  bool nerrow = false;
  bool quiet = false;
  bool helper = false;
  bool freemium = false;
};

struct ParsedCommandLine {
  ParseStatus status = ParseStatus::kOk;
  CommandLine values;
  std::vector<OptionOccurrence> occurrences;
};

// Parses args (after the program name) with the program's options and usage
// text; out and err receive what goes to standard output and error.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, OptionSet::Sink out,
                                   OptionSet::Sink err);

// The hosting type passed to the handler: "Internal" for any positive sid.
std::string HostingTypeFor(const std::string& type, int64_t sid);

// getHostname with the kernel's node name given (nullopt: uname failed).
Result<std::string> getHostname(std::optional<std::string_view> nodeName,
                                const std::string& procHostnamePath);

}  // namespace lumivar
