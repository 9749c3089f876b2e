// The run configuration and the installer configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "result.h"

namespace lumivar {

// The run configuration: one process-wide record, created by NewConfig.
struct Config {
  std::string ApiUrl;                   // api_url
  std::string LogPort;                  // log_port
  std::string LogUrl;                   // log_url
  int64_t LogTimeout = 0;               // log_timeout
  std::string Environment;              // environment
  std::string WazuhConfigPath;          // wazuh_config_path
  std::string ApiToken;                 // apitoken
  std::string OperatingSystem;          // operatingsystem
  std::string HostingType;              // hostingtype
  bool Kestrow = false;                 // kestrow
  std::string FriendlyName;             // friendlyname
  std::string Distro;                   // distro
  std::string HardwareId;               // hardwareid
  std::string Hostname;                 // hostname
  std::string WazuhManagerBinLocation;  // wazuhmanagerbinlocation
  std::string WazuhAgentBin;            // wazuhagentbin
  int64_t Sid = 0;                      // sid
  std::string Os;                       // os
  bool Freemium = false;                // freemium
  std::string InstallerLocation;        // installerlocation
  std::string WazuhDownload;            // wazuhdownload
  std::string WazuhManageAgentsExe;     // wazuhmanageagentsexe
  std::string RestartOssecCmd;          // restartosseccmd
  std::string NessusInstallerLocation;  // nessusinstallerlocation
  std::string NessusDownload;           // nessusdownload
  std::string NessusKey;                // nessuskey
  std::string NessusIp;                 // nessusip
  std::string NessusCliExe;             // nessuscliexe
  std::string NessusCliBin;             // nessusclibin
  int64_t NessusPort = 0;               // nessusport
};

// The record written to a fresh installer configuration file.
struct ConfigFile {
  std::string ApiUrl;           // api_url
  std::string LogPort;          // log_port
  std::string LogUrl;           // log_url
  int64_t LogTimeout = 0;       // log_timeout
  std::string Environment;      // environment
  std::string WazuhConfigPath;  // wazuh_config_path
};

inline constexpr std::string_view kConfigFolder = "/opt/lumivar";
inline constexpr std::string_view kConfigFilePath = "/opt/lumivar/ostrel.yml";
inline constexpr std::string_view kDefaultEnvironment = "dev";

// The process-wide run configuration. NewConfig installs a fresh one; before
// that, an empty record is returned.
Config& GetConfig();

// Builds the run configuration: defaults, CheckYaml, the installer file, the
// platform values, then the two endpoint checks.
Result<> NewConfig(const std::string& hostingType);

// Writes the default installer file when it is missing.
Result<> CheckYaml();

// Where NewConfig and CheckYaml find their files; tests point these into a
// temporary folder. An empty homeFolder means the current user's.
struct ConfigPaths {
  std::string folder{kConfigFolder};
  std::string file{kConfigFilePath};
  std::function<Result<std::string>()> homeFolder;
};

Result<> NewConfig(const std::string& hostingType, const ConfigPaths& paths);
Result<> CheckYaml(const std::string& folder, const std::string& file);

// The record the last CheckYaml call built.
const ConfigFile& GetConfigFileRecord();

// The current user's home folder from the user database.
Result<std::string> currentUserHome();
// The Windows-style installer file path under home, separators as on Windows.
std::string windowsConfigFilePath(const std::string& home);

// True when text, written bare after "key: ", would read back as anything
// other than that same plain text (a number, boolean, null, date, or text
// that YAML syntax would alter).
bool needsQuotes(std::string_view text);

// Decodes installer file text into config: keys as the field comments above
// show; absent keys leave fields as they are.
Result<> DecodeConfigYaml(std::string_view text, Config& config);
// The installer file's text for record, one "key: value" line per field.
Result<std::string> EncodeConfigFile(const ConfigFile& record);

}  // namespace lumivar
