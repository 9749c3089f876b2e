// The Lumivar Agent: the setup sequence, the agent records and operations of
// the management API, and the Wazuh agent's configuration file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace lumivar {

// ---- Records exchanged with the management API -------------------------

struct RegisterPayload {
  std::string HardwareId;    // hardware_id
  bool Kestrow = false;      // kestrow
  std::string FriendlyName;  // friendly_name
  std::string HostingType;   // hosting_type
  std::string Os;            // os
  int64_t Sid = 0;           // sid
};

struct RegisterAgentResponse {
  struct DataRecord {
    std::string Id;  // id
  } Data;            // data
  struct MetaRecord {
    std::string Location;  // location
  } Meta;                  // meta
};

struct Agent {
  struct DataRecord {
    std::string Id;             // id
    std::string Status;         // status
    bool KestrowEnabled = false;  // kestrow_enabled
    std::string UserId;         // user_id
    std::string LinkingKey;     // linking_key
    std::string CreatedAt;      // created_at
    std::string UpdatedAt;      // updated_at
  } Data;                       // data
};

struct AgentGroups {
  std::optional<std::vector<std::string>> Groups;  // groups; absent is null
};

struct UpdatePayload {
  std::string Status;  // status
};

// JSON bodies as the management API speaks them (wazuh_records.cc).
Result<std::string> EncodeRegisterPayload(const RegisterPayload& payload);
Result<std::string> EncodeAgentGroups(const AgentGroups& groups);
Result<std::string> EncodeUpdatePayload(const UpdatePayload& payload);
Result<RegisterAgentResponse> DecodeRegisterAgentResponse(std::string_view body);
Result<Agent> DecodeAgent(std::string_view body);

// ---- Agent operations of the management API (wazuh_api.cc) -------------

Result<RegisterAgentResponse> registerAgent();
Result<Agent> GetAgent(const std::string& id);
Result<> AddGroups(const std::string& token, const Agent& agent,
                   const std::vector<std::string>& groups);
Result<Agent> updateAgentStatus(const std::string& id, const std::string& status);

// ---- The Wazuh agent's configuration file (wazuh_config.cc) ------------

Result<> AddConfig();
Result<> removeConfigFile(const std::string& path);
Result<> createConfigFile(const std::string& path);
Result<> writeConfigFile(const std::string& path, const std::string& text);

// AddConfig with the template's path given (tests).
Result<> AddConfig(const std::string& templatePath);

// ---- The setup sequence (wazuh.cc) ---------------------------------------

// Everything the sequence calls, so that tests can walk every failure with
// fakes and without waiting. RealSetupServices calls the real operations.
class SetupServices {
 public:
  virtual ~SetupServices() = default;
  virtual Result<> NewConfig(const std::string& hostingType) = 0;
  virtual Result<> ProcessOsConfig() = 0;
  virtual void CheckTreskConnection() = 0;
  virtual Result<std::string> getHostname() = 0;
  virtual Result<std::string> generateHwID() = 0;
  virtual Result<RegisterAgentResponse> registerAgent() = 0;
  virtual void CheckLogPort() = 0;
  virtual Result<Agent> GetAgent(const std::string& id) = 0;
  virtual Result<> AddConfig() = 0;
  virtual Result<> SetConfigGroup(const std::string& path) = 0;
  virtual Result<> LinkAgent(const std::string& linkingKey) = 0;
  virtual Result<> StartAgent() = 0;
  virtual Result<> RestartAgent() = 0;
  virtual Result<> AddGroups(const std::string& token, const Agent& agent,
                             const std::vector<std::string>& groups) = 0;
  virtual Result<Agent> updateAgentStatus(const std::string& id, const std::string& status) = 0;
  virtual Result<> SetupNessusAgent(const std::string& name, const std::string& groups) = 0;
  virtual void Sleep(std::chrono::seconds duration) = 0;
};

class RealSetupServices : public SetupServices {
 public:
  Result<> NewConfig(const std::string& hostingType) override;
  Result<> ProcessOsConfig() override;
  void CheckTreskConnection() override;
  Result<std::string> getHostname() override;
  Result<std::string> generateHwID() override;
  Result<RegisterAgentResponse> registerAgent() override;
  void CheckLogPort() override;
  Result<Agent> GetAgent(const std::string& id) override;
  Result<> AddConfig() override;
  Result<> SetConfigGroup(const std::string& path) override;
  Result<> LinkAgent(const std::string& linkingKey) override;
  Result<> StartAgent() override;
  Result<> RestartAgent() override;
  Result<> AddGroups(const std::string& token, const Agent& agent,
                     const std::vector<std::string>& groups) override;
  Result<Agent> updateAgentStatus(const std::string& id, const std::string& status) override;
  Result<> SetupNessusAgent(const std::string& name, const std::string& groups) override;
  void Sleep(std::chrono::seconds duration) override;
};

inline constexpr std::chrono::seconds kRestartPause{30};

// Enrols the host; returns the record of the final status update. On any
// failure the process has ended with status 1.
Agent setupWazuhAgent(SetupServices& services, const std::string& token,
                      const std::string& hostingType, bool kestrow, const std::string& name,
                      int64_t sid, bool freemium);

// Optionally reports "Failed" for agentId, then writes message as the fatal
// line (status 1).
[[noreturn]] void fail(SetupServices& services, const std::string& message, bool report,
                       const std::string& agentId);

// The options the handler of "setup-agent" receives.
struct SetupOptions {
  std::string token;
  std::string hostingType;  // after the sid rule
  bool kestrow = false;
  std::string name;
  int64_t sid = 0;
  bool freemium = false;
  bool nerrow = false;
};

// The handler of "setup-agent": the sequence, the success line and the scan
// agent stage. Returns only on success.
void HandleSetupAgent(SetupServices& services, const SetupOptions& options);

}  // namespace lumivar
