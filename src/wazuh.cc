// The setup sequence of the action "setup-agent" and its failure exit.
#include "wazuh.h"

#include <thread>

#include "api.h"
#include "config.h"
#include "linux.h"
#include "logging.h"
#include "main.h"
#include "nessus.h"

namespace lumivar {

namespace {

// The access token is an opaque 32-byte secret; only its length is checked.
constexpr size_t kTokenLength = 32;

constexpr std::string_view kLinuxOs = "Linux";
constexpr std::string_view kStatusCompleted = "Completed";
constexpr std::string_view kStatusFailed = "Failed";

// The groups every agent gets, before the optional ones.
constexpr std::string_view kDefaultGroup = "default";
constexpr std::string_view kKestrowGroup = "KestrowAgents";
constexpr std::string_view kFreemiumGroup = "freemium";

// Logs the step's underlying error at debug level, then ends the run with the
// step's own summary, reporting "Failed" for the registered agent.
[[noreturn]] void failAfterRegistration(SetupServices& services, std::string_view detailFormat,
                                        const Error& error, const std::string& summary,
                                        const std::string& registrationId) {
  Debugf(detailFormat, error);
  // Passing report as true makes fail try to set this registration id to "Failed" before the fatal
  // line; under CaptureLog that line throws FatalExit, which unwinds out of every step.
  fail(services, summary, true, registrationId);
}

// The order is fixed: "default", then the config's Distro, then the optional groups. For example,
// Distro "debian" with Kestrow true and Freemium false gives {"default", "debian",
// "KestrowAgents"}.
std::vector<std::string> agentGroups(const Config& config) {
  std::vector<std::string> groups{std::string(kDefaultGroup), config.Distro};
  if (config.Kestrow) groups.emplace_back(kKestrowGroup);
  if (config.Freemium) groups.emplace_back(kFreemiumGroup);
  return groups;
}

// Steps before the agent exists in the management API: no status report.
void prepareHost(SetupServices& services, const std::string& token,
                 const std::string& hostingType, bool kestrow, const std::string& name,
                 int64_t sid, bool freemium) {
  // The length is checked before NewConfig runs, so a 31- or 33-character token ends the run
  // before any config exists and without a status report.
  if (token.size() != kTokenLength) fail(services, "Invalid access token provided", false, "");
  if (!services.NewConfig(hostingType)) {
    fail(services, "Could not initialise configuration", false, "");
  }
  // The config is touched only after NewConfig succeeded; the flags stored here are later read by
  // agentGroups, and ApiToken by completeAgent.
  Config& config = GetConfig();
  config.ApiToken = token;
  config.HostingType = hostingType;
  config.Kestrow = kestrow;
  config.Sid = sid;
  config.Freemium = freemium;
  // OperatingSystem is not set in this function, so it comes from the config as NewConfig left it;
  // only a value of exactly "Linux" runs the OS config step.
  if (config.OperatingSystem == kLinuxOs && !services.ProcessOsConfig()) {
    fail(services, "Failed to process the OS config", false, "");
  }

  Infof("Checking connections");
  // This returns nothing, so this sequence sees no failure from it and moves on whenever it
  // returns.
  services.CheckTreskConnection();
  Infof("Connection checks successful");

  std::string friendlyName = name;
  // An empty name falls back to the machine's hostname, which then becomes the friendly name.
  if (friendlyName.empty()) {
    auto hostname = services.getHostname();
    if (!hostname) fail(services, "Failed to get the Hostname of the machine", false, "");
    friendlyName = *hostname;
  }
  GetConfig().FriendlyName = friendlyName;

  auto hardwareId = services.generateHwID();
  if (!hardwareId) {
    fail(services, "Failed to generate a hardware id for the host machine", false, "");
  }
  GetConfig().HardwareId = *hardwareId;
}

// Registers the agent and returns the registration id.
std::string registerHost(SetupServices& services) {
  Infof("Registering the Lumivar Agent");
  auto registration = services.registerAgent();
  // No agent id exists yet, so this failure passes report false and an empty id, and no status is
  // reported.
  if (!registration) {
    Debugf("Failed to register the Lumivar Agent: %s", registration.error());
    fail(services, "Failed to register the Lumivar Agent", false, "");
  }
  // This id is the one every later step passes to fail, so a later failure can mark this
  // registration as "Failed".
  return registration->Data.Id;
}

// The record read back here supplies the LinkingKey for linkAgent and is passed whole to
// AddGroups.
Agent fetchAgent(SetupServices& services, const std::string& registrationId) {
  auto agent = services.GetAgent(registrationId);
  if (!agent) {
    failAfterRegistration(services, "Failed to get the Lumivar Agent details: %s", agent.error(),
                          "Failed to retrieve the Lumivar Agent details", registrationId);
  }
  Infof("Lumivar Agent registered successfully");
  return *agent;
}

void writeAgentConfig(SetupServices& services, const std::string& registrationId) {
  Infof("Writing the Lumivar Agent config file");
  if (auto written = services.AddConfig(); !written) {
    failAfterRegistration(services, "Failed to write the Lumivar Agent config file: %s",
                          written.error(), "Failed to write the Lumivar Agent config",
                          registrationId);
  }
  // The group change runs only after AddConfig succeeded, on the path held in the config's
  // WazuhConfigPath.
  if (auto owned = services.SetConfigGroup(GetConfig().WazuhConfigPath); !owned) {
    failAfterRegistration(services, "Failed to update the config file permissions: %s",
                          owned.error(), "Failed to update the config file permissions",
                          registrationId);
  }
  Infof("Lumivar Agent config file written successfully");
}

void linkAgent(SetupServices& services, const Agent& agent, const std::string& registrationId) {
  Infof("Linking the Lumivar Agent to the manager");
  if (auto linked = services.LinkAgent(agent.Data.LinkingKey); !linked) {
    failAfterRegistration(services, "Failed to link the Lumivar Agent to the manager: %s",
                          linked.error(), "Failed to link the Lumivar Agent to the manager",
                          registrationId);
  }
  Infof("Lumivar Agent linked successfully");
}

// Starts the agent, lets it gather its data, then restarts it so that it
// comes up with what it gathered.
void startAgent(SetupServices& services, const std::string& registrationId) {
  Infof("Starting the Lumivar Agent...");
  if (auto started = services.StartAgent(); !started) {
    failAfterRegistration(services, "Failed to start the Lumivar Agent: %s", started.error(),
                          "Failed to start the Lumivar Agent", registrationId);
  }
  Infof("Lumivar Agent started successfully");
  Infof("Gathering data to apply groups to the Lumivar Agent");
  // The pause goes through services, so fakes can skip the 30-second kRestartPause and tests do
  // not wait.
  services.Sleep(kRestartPause);
  if (auto restarted = services.RestartAgent(); !restarted) {
    failAfterRegistration(services, "Failed to restart the Lumivar Agent: %s", restarted.error(),
                          "Failed to restart the Lumivar Agent", registrationId);
  }
}

Agent completeAgent(SetupServices& services, const Agent& agent,
                    const std::string& registrationId) {
  const Config& config = GetConfig();
  // The token is the ApiToken stored by prepareHost, and the group list is built from the flags
  // stored there.
  if (auto grouped = services.AddGroups(config.ApiToken, agent, agentGroups(config)); !grouped) {
    failAfterRegistration(services, "Unable to add the groups to the Lumivar Agent: %s",
                          grouped.error(), "Failed to add the groups to the Lumivar Agent",
                          registrationId);
  }
  // "Completed" is set only after the groups were added. The record from this update is what
  // setupWazuhAgent returns. If the update fails, failAfterRegistration still tries to set
  // "Failed" for the same id.
  auto updated = services.updateAgentStatus(agent.Data.Id, std::string(kStatusCompleted));
  if (!updated) {
    failAfterRegistration(services, "Failed to update the status of the Lumivar Agent: %s",
                          updated.error(), "Failed to update the status of the Lumivar Agent",
                          registrationId);
  }
  return *updated;
}

}  // namespace

void fail(SetupServices& services, const std::string& message, bool report,
          const std::string& agentId) {
  // Only the steps after registration pass report as true. If the "Failed" update itself fails,
  // that is logged at debug level and does not stop the fatal line.
  if (report) {
    if (auto reported = services.updateAgentStatus(agentId, std::string(kStatusFailed));
        !reported) {
      Debugf("Failed to set the Lumivar Agent status to Failed: %s", reported.error());
    }
  }
  // Per the declaration this ends the process with status 1; under CaptureLog the exit handler
  // throws FatalExit instead.
  GetLogger().Fatal(message);
}

Agent setupWazuhAgent(SetupServices& services, const std::string& token,
                      const std::string& hostingType, bool kestrow, const std::string& name,
                      int64_t sid, bool freemium) {
  // The order matters. Every step before registerHost exits without a status report, and every
  // step after it reports "Failed" for the registration id.
  prepareHost(services, token, hostingType, kestrow, name, sid, freemium);
  const std::string registrationId = registerHost(services);
  // The agent exists from here on; a failed collector check still leaves it
  // as registered, since that check ends the run itself.
  services.CheckLogPort();
  // The record is fetched once and reused by linkAgent and completeAgent rather than being read
  // again.
  const Agent agent = fetchAgent(services, registrationId);
  writeAgentConfig(services, registrationId);
  linkAgent(services, agent, registrationId);
  startAgent(services, registrationId);
  return completeAgent(services, agent, registrationId);
}

void HandleSetupAgent(SetupServices& services, const SetupOptions& options) {
  const Agent agent = setupWazuhAgent(services, options.token, options.hostingType,
                                      options.kestrow, options.name, options.sid,
                                      options.freemium);
  Infof("Success! Your Lumivar Agent is configured and working");
  // The scan agent stage runs when either nerrow or freemium is set; with both false the handler
  // returns right after the success line.
  if (!options.nerrow && !options.freemium) return;
  // The agent's Id and UserId from the "Completed" record are passed as the two arguments.
  if (auto linked = services.SetupNessusAgent(agent.Data.Id, agent.Data.UserId); !linked) {
    // The error text itself becomes the fatal line, and no status is reported, so the agent stays
    // marked "Completed".
    fail(services, linked.error(), false, "");
  }
  Infof("Success! Your Nerrow Agent is configured and working");
}

// ---- The real collaborators ------------------------------------------------

Result<> RealSetupServices::NewConfig(const std::string& hostingType) {
  // Inside a member function an unqualified NewConfig would find this member again, so the
  // ::lumivar:: qualification is what reaches the free function; every forwarder below relies on
  // the same rule.
  return ::lumivar::NewConfig(hostingType);
}
Result<> RealSetupServices::ProcessOsConfig() { return ::lumivar::ProcessOsConfig(); }
void RealSetupServices::CheckTreskConnection() { ::lumivar::CheckTreskConnection(); }
Result<std::string> RealSetupServices::getHostname() { return ::lumivar::getHostname(); }
Result<std::string> RealSetupServices::generateHwID() { return ::lumivar::generateHwID(); }
Result<RegisterAgentResponse> RealSetupServices::registerAgent() {
  return ::lumivar::registerAgent();
}
void RealSetupServices::CheckLogPort() { ::lumivar::CheckLogPort(); }
Result<Agent> RealSetupServices::GetAgent(const std::string& id) {
  return ::lumivar::GetAgent(id);
}
Result<> RealSetupServices::AddConfig() { return ::lumivar::AddConfig(); }
Result<> RealSetupServices::SetConfigGroup(const std::string& path) {
  return ::lumivar::SetConfigGroup(path);
}
Result<> RealSetupServices::LinkAgent(const std::string& linkingKey) {
  return ::lumivar::LinkAgent(linkingKey);
}
Result<> RealSetupServices::StartAgent() { return ::lumivar::StartAgent(); }
Result<> RealSetupServices::RestartAgent() { return ::lumivar::RestartAgent(); }
Result<> RealSetupServices::AddGroups(const std::string& token, const Agent& agent,
                                      const std::vector<std::string>& groups) {
  return ::lumivar::AddGroups(token, agent, groups);
}
Result<Agent> RealSetupServices::updateAgentStatus(const std::string& id,
                                                   const std::string& status) {
  return ::lumivar::updateAgentStatus(id, status);
}
Result<> RealSetupServices::SetupNessusAgent(const std::string& name,
                                             const std::string& groups) {
  return ::lumivar::SetupNessusAgent(name, groups);
}
// This is the only forwarder with no free function behind it: it blocks the calling thread for the
// full duration.
void RealSetupServices::Sleep(std::chrono::seconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace lumivar
