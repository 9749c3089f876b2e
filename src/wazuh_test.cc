/*
 * These tests drive setupWazuhAgent, HandleSetupAgent and fail against a scripted FakeServices.
 * They check the exact order of service calls, the log lines at each level, the exit status and
 * the returned agent. Each fake method appends a text form of its call to calls and returns the
 * result field the test set, so a test scripts a failure by replacing one field before the run. A
 * fatal log reaches the test as a FatalExit, which RunSequence and RunHandler turn into an Outcome
 * along with the captured log. The configuration is process-wide, so the fixture resets it around
 * each test.
 */
#include "wazuh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "config.h"
#include "logging.h"
#include "test_support.h"

namespace lumivar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Contains;
using ::testing::Not;
using testing::CaptureLog;
using testing::FatalExit;

// Exactly 32 bytes, the only token length the sequence accepts (see TokenLengthIsCountedInBytes).
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";  // 32 bytes
// The registration id and the fetched id differ, so the expected calls show which record each step
// used. GetAgent and the Failed report use the registration id, while AddGroups and the Completed
// update use the fetched one.
constexpr char kRegistrationId[] = "agt-registered";
constexpr char kFetchedId[] = "agt-fetched";
// Carried by the installed configuration and expected back in the SetConfigGroup call.
constexpr char kConfigPath[] = "/var/ossec/etc/ossec.conf";

// Joins with bare commas, and an empty list gives "". For example {"default","ubuntu-debian"}
// becomes "default,ubuntu-debian", as in the AddGroups entry of kSuccessCalls.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// KestrowEnabled and CreatedAt keep their defaults (false and empty).
Agent MakeAgent(std::string id, std::string status, std::string userId, std::string key,
                std::string updatedAt) {
  Agent agent;
  agent.Data.Id = std::move(id);
  agent.Data.Status = std::move(status);
  agent.Data.UserId = std::move(userId);
  agent.Data.LinkingKey = std::move(key);
  agent.Data.UpdatedAt = std::move(updatedAt);
  return agent;
}

// Compares the fields MakeAgent sets plus KestrowEnabled. CreatedAt is not compared.
bool SameAgent(const Agent& a, const Agent& b) {
  return a.Data.Id == b.Data.Id && a.Data.Status == b.Data.Status &&
         a.Data.UserId == b.Data.UserId && a.Data.LinkingKey == b.Data.LinkingKey &&
         a.Data.UpdatedAt == b.Data.UpdatedAt && a.Data.KestrowEnabled == b.Data.KestrowEnabled;
}

// Records every call with its arguments, in order; each step answers with
// what the test scripted (success by default).
class FakeServices : public SetupServices {
 public:
  // The record NewConfig installs; fields the sequence writes in step 3 hold
  // other values so that a missing write shows.
  Config installed = [] {
    Config c;
    c.OperatingSystem = "Linux";
    c.WazuhConfigPath = kConfigPath;
    c.ApiToken = "token-from-file";
    c.HostingType = "from-file";
    c.Kestrow = true;
    c.Sid = 99;
    c.Freemium = true;
    c.FriendlyName = "stale-name";
    c.HardwareId = "stale-hwid";
    return c;
  }();
  // Copied into the configuration's Distro only when ProcessOsConfig succeeds.
  std::string distro = "ubuntu-debian";

  Result<> newConfig;
  Result<> processOsConfig;
  std::string treskFatal;  // non-empty: the reachability check ends the run
  Result<std::string> hostname = std::string("web-01");
  Result<std::string> hwid = std::string("hw-1234");
  Result<RegisterAgentResponse> registration = [] {
    RegisterAgentResponse r;
    r.Data.Id = kRegistrationId;
    r.Meta.Location = "/v1/agents/agt-registered";
    return r;
  }();
  std::string logPortFatal;  // non-empty: the collector check ends the run
  // The user id and UpdatedAt differ from those in completed, so tests can tell which record the
  // sequence returned or passed on. The linking key reappears in the LinkAgent call.
  Result<Agent> fetched = MakeAgent(kFetchedId, "Registered", "usr-fetched", "LINK-KEY==", "t1");
  Result<> addConfig;
  Result<> setConfigGroup;
  Result<> linkAgent;
  Result<> startAgent;
  Result<> restartAgent;
  Result<> addGroups;
  // Answers every status update except "Failed". Its user id "usr-final" is the one the handler
  // test expects the scan stage to receive.
  Result<Agent> completed = MakeAgent(kFetchedId, "Completed", "usr-final", "", "t2");
  // Answers the "Failed" report.
  Result<Agent> failedReport = MakeAgent(kRegistrationId, "Failed", "", "", "t3");
  Result<> nessus;

  // The text form of every call, in call order. Tests compare this whole list against
  // kSuccessCalls or a prefix of it.
  std::vector<std::string> calls;
  std::vector<std::string> groupsSent;
  std::string tokenSent;
  Agent agentForGroups;
  // Config values seen when registerAgent runs (it reads them from there).
  Config atRegistration;

  Result<> NewConfig(const std::string& hostingType) override {
    calls.push_back("NewConfig(" + hostingType + ")");
    // The record is installed only on success, so a failing NewConfig leaves the empty
    // configuration that SetUp put in place.
    if (newConfig) GetConfig() = installed;
    return newConfig;
  }
  Result<> ProcessOsConfig() override {
    calls.push_back("ProcessOsConfig()");
    if (processOsConfig) GetConfig().Distro = distro;
    return processOsConfig;
  }
  // The check has no result to return. Its failure is a fatal log raised from inside the call, so
  // the sequence never sees an error value from it.
  void CheckTreskConnection() override {
    calls.push_back("CheckTreskConnection()");
    if (!treskFatal.empty()) GetLogger().Fatal(treskFatal);
  }
  Result<std::string> getHostname() override {
    calls.push_back("getHostname()");
    return hostname;
  }
  Result<std::string> generateHwID() override {
    calls.push_back("generateHwID()");
    return hwid;
  }
  Result<RegisterAgentResponse> registerAgent() override {
    calls.push_back("registerAgent()");
    // A snapshot taken at this point shows the values the sequence wrote into the configuration
    // before registering, such as the token, hosting type, friendly name and hardware id.
    atRegistration = GetConfig();
    return registration;
  }
  void CheckLogPort() override {
    calls.push_back("CheckLogPort()");
    if (!logPortFatal.empty()) GetLogger().Fatal(logPortFatal);
  }
  // The id is recorded but not used: the same fetched result comes back for any id.
  Result<Agent> GetAgent(const std::string& id) override {
    calls.push_back("GetAgent(" + id + ")");
    return fetched;
  }
  Result<> AddConfig() override {
    calls.push_back("AddConfig()");
    return addConfig;
  }
  Result<> SetConfigGroup(const std::string& path) override {
    calls.push_back("SetConfigGroup(" + path + ")");
    return setConfigGroup;
  }
  Result<> LinkAgent(const std::string& linkingKey) override {
    calls.push_back("LinkAgent(" + linkingKey + ")");
    return linkAgent;
  }
  Result<> StartAgent() override {
    calls.push_back("StartAgent()");
    return startAgent;
  }
  Result<> RestartAgent() override {
    calls.push_back("RestartAgent()");
    return restartAgent;
  }
  Result<> AddGroups(const std::string& token, const Agent& agent,
                     const std::vector<std::string>& groups) override {
    calls.push_back("AddGroups(" + agent.Data.Id + ";" + Join(groups) + ")");
    tokenSent = token;
    // Kept so a test can check that the whole fetched record, not only its id, reaches the group
    // step.
    agentForGroups = agent;
    groupsSent = groups;
    return addGroups;
  }
  Result<Agent> updateAgentStatus(const std::string& id, const std::string& status) override {
    calls.push_back("updateAgentStatus(" + id + "," + status + ")");
    // The status text chooses the reply: "Failed" gets failedReport and any other status gets
    // completed.
    return status == "Failed" ? failedReport : completed;
  }
  Result<> SetupNessusAgent(const std::string& name, const std::string& groups) override {
    calls.push_back("SetupNessusAgent(" + name + "," + groups + ")");
    return nessus;
  }
  // The pause is only recorded, so the 30-second wait costs the test nothing.
  void Sleep(std::chrono::seconds duration) override {
    calls.push_back("Sleep(" + std::to_string(duration.count()) + "s)");
  }
};

// Splits on newlines. getline adds no empty entry for the final newline, so "[fatal] x\n" gives
// one line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps only lines that start with "[level] " and strips that prefix. For example "[info] Checking
// connections" with level "info" gives "Checking connections". Lines at other levels are dropped.
std::vector<std::string> LinesAt(const std::string& text, const std::string& level) {
  std::vector<std::string> out;
  const std::string prefix = "[" + level + "] ";
  for (const auto& line : Lines(text)) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// The eleven info lines of a successful setupWazuhAgent, in order. The handler test uses the
// list's size as the index of the line that follows.
const std::vector<std::string> kProgress = {
    "Checking connections",
    "Connection checks successful",
    "Registering the Lumivar Agent",
    "Lumivar Agent registered successfully",
    "Writing the Lumivar Agent config file",
    "Lumivar Agent config file written successfully",
    "Linking the Lumivar Agent to the manager",
    "Lumivar Agent linked successfully",
    "Starting the Lumivar Agent...",
    "Lumivar Agent started successfully",
    "Gathering data to apply groups to the Lumivar Agent",
};

// Sixteen calls in order. Index 14 is the AddGroups call, which the handler test replaces when
// freemium adds a group.
const std::vector<std::string> kSuccessCalls = {
    "NewConfig(External)",
    "ProcessOsConfig()",
    "CheckTreskConnection()",
    "getHostname()",
    "generateHwID()",
    "registerAgent()",
    "CheckLogPort()",
    "GetAgent(agt-registered)",
    "AddConfig()",
    "SetConfigGroup(/var/ossec/etc/ossec.conf)",
    "LinkAgent(LINK-KEY==)",
    "StartAgent()",
    "Sleep(30s)",
    "RestartAgent()",
    "AddGroups(agt-fetched;default,ubuntu-debian)",
    "updateAgentStatus(agt-fetched,Completed)",
};

// The outcome of one run of the sequence with its own captured log.
struct Outcome {
  bool fatal = false;
  // Meaningful only when fatal is set.
  int status = 0;
  std::string log;
  // Left at its default when the run ends fatally.
  Agent agent;
};

// The defaults give the success path: a 32-byte token, External hosting, both flags off, sid 0,
// and an empty name so the host name is asked for.
struct RunArgs {
  std::string token = kToken;
  std::string hostingType = "External";
  bool kestrow = false;
  std::string name;
  int64_t sid = 0;
  bool freemium = false;
};

// CaptureLog lives for the whole call, and its text is read before it goes out of scope. Only
// FatalExit is caught, so any other exception still fails the test.
Outcome RunSequence(FakeServices& services, const RunArgs& args = {}) {
  Outcome outcome;
  CaptureLog log;
  try {
    outcome.agent = setupWazuhAgent(services, args.token, args.hostingType, args.kestrow,
                                    args.name, args.sid, args.freemium);
  } catch (const FatalExit& exit) {
    outcome.fatal = true;
    outcome.status = exit.status;
  }
  outcome.log = log.text();
  return outcome;
}

Outcome RunHandler(FakeServices& services, const SetupOptions& options) {
  Outcome outcome;
  CaptureLog log;
  try {
    HandleSetupAgent(services, options);
  } catch (const FatalExit& exit) {
    outcome.fatal = true;
    outcome.status = exit.status;
  }
  outcome.log = log.text();
  return outcome;
}

// The run configuration is process-wide; every test starts from an empty one.
class SetupSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { GetConfig() = Config{}; }
  void TearDown() override { GetConfig() = Config{}; }
};

// The success run must emit all the progress lines and all the calls in order. It must return the
// Completed update's record, and send the access token and the fetched record to AddGroups.
TEST_F(SetupSequenceTest, FullSuccessRunsEveryStepInOrder) {
  FakeServices fake;
  Outcome run = RunSequence(fake);

  ASSERT_FALSE(run.fatal) << run.log;
  EXPECT_THAT(LinesAt(run.log, "info"), ElementsAreArray(kProgress));
  EXPECT_THAT(fake.calls, ElementsAreArray(kSuccessCalls));
  // The result is the record of the final status update, not the fetched one.
  EXPECT_TRUE(SameAgent(run.agent, *fake.completed));
  EXPECT_EQ(run.agent.Data.UpdatedAt, "t2");
  // The groups go with the access token and the whole fetched record.
  EXPECT_EQ(fake.tokenSent, kToken);
  EXPECT_TRUE(SameAgent(fake.agentForGroups, *fake.fetched));
}

// The installed configuration held different values for the token, hosting type, kestrow flag,
// sid, freemium flag, name and hardware id. Each value seen at registration shows that the
// sequence wrote the command-line or service value over it.
TEST_F(SetupSequenceTest, CommandLineValuesOverrideWhatTheConfigurationHeld) {
  FakeServices fake;
  fake.hwid = std::string("hw-from-machine-id");
  RunArgs args;
  args.hostingType = "Internal";
  args.sid = -1;
  Outcome run = RunSequence(fake, args);
  ASSERT_FALSE(run.fatal) << run.log;

  const Config& at = fake.atRegistration;
  EXPECT_EQ(at.ApiToken, kToken);
  EXPECT_EQ(at.HostingType, "Internal");
  EXPECT_FALSE(at.Kestrow);
  EXPECT_EQ(at.Sid, -1);
  EXPECT_FALSE(at.Freemium);
  EXPECT_EQ(at.FriendlyName, "web-01");
  EXPECT_EQ(at.HardwareId, "hw-from-machine-id");
  EXPECT_EQ(at.Distro, "ubuntu-debian");
  EXPECT_EQ(fake.calls.front(), "NewConfig(Internal)");
}

// The list is always default followed by the distro. KestrowAgents is added when kestrow is set,
// then freemium when freemium is set, always in that order.
TEST_F(SetupSequenceTest, GroupListFollowsKestrowAndFreemium) {
  struct Case {
    std::string distro;
    bool kestrow;
    bool freemium;
    std::vector<std::string> groups;
  } cases[] = {
      {"ubuntu-debian", false, false, {"default", "ubuntu-debian"}},
      {"ubuntu-debian", true, false, {"default", "ubuntu-debian", "KestrowAgents"}},
      {"ubuntu-debian", false, true, {"default", "ubuntu-debian", "freemium"}},
      {"ubuntu-debian", true, true, {"default", "ubuntu-debian", "KestrowAgents", "freemium"}},
      {"RHEL-CentOS", true, true, {"default", "RHEL-CentOS", "KestrowAgents", "freemium"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distro + " kestrow=" + std::to_string(c.kestrow) +
                 " freemium=" + std::to_string(c.freemium));
    FakeServices fake;
    fake.distro = c.distro;
    RunArgs args;
    args.kestrow = c.kestrow;
    args.freemium = c.freemium;
    Outcome run = RunSequence(fake, args);
    ASSERT_FALSE(run.fatal) << run.log;
    EXPECT_EQ(fake.groupsSent, c.groups);
  }
}

// With OperatingSystem "Windows", ProcessOsConfig is not called, and the group list takes the
// Distro already held by the installed configuration.
TEST_F(SetupSequenceTest, OtherOperatingSystemSkipsDistributionDetection) {
  FakeServices fake;
  fake.installed.OperatingSystem = "Windows";
  fake.installed.Distro = "kept-family";
  Outcome run = RunSequence(fake);
  ASSERT_FALSE(run.fatal) << run.log;

  EXPECT_THAT(fake.calls, Not(Contains("ProcessOsConfig()")));
  EXPECT_EQ(fake.groupsSent, (std::vector<std::string>{"default", "kept-family"}));
}

TEST_F(SetupSequenceTest, FriendlyNameGivenIsUsedWithoutAskingForTheHostname) {
  FakeServices fake;
  // Scripted to fail, so the run would end fatally if the sequence asked for the host name anyway.
  fake.hostname = Err("must not be asked");
  RunArgs args;
  args.name = "B\xc3\xbcro & Co <1>";
  Outcome run = RunSequence(fake, args);
  ASSERT_FALSE(run.fatal) << run.log;

  EXPECT_THAT(fake.calls, Not(Contains("getHostname()")));
  EXPECT_EQ(fake.atRegistration.FriendlyName, "B\xc3\xbcro & Co <1>");
}

// Only the byte count matters, and it must be exactly 32. For example, 30 ASCII bytes plus one
// two-byte character make 32 bytes and are accepted, although that is only 31 characters.
TEST_F(SetupSequenceTest, TokenLengthIsCountedInBytes) {
  const std::string e = "\xc3\xa9";  // one character, two bytes
  std::string sixteenTwoByte;
  for (int i = 0; i < 16; ++i) sixteenTwoByte += e;
  struct Case {
    std::string name;
    std::string token;
    bool accepted;
  } cases[] = {
      {"31 bytes", std::string(31, 'a'), false},
      {"33 bytes", std::string(33, 'a'), false},
      {"empty", "", false},
      {"32 bytes", std::string(32, 'a'), true},
      {"32 bytes of any content", std::string(31, ' ') + "\n", true},
      {"16 two-byte characters", sixteenTwoByte, true},
      {"31 characters, 32 bytes", std::string(30, 'a') + e, true},
      {"32 characters, 33 bytes", std::string(31, 'a') + e, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices fake;
    RunArgs args;
    args.token = c.token;
    Outcome run = RunSequence(fake, args);
    EXPECT_EQ(run.fatal, !c.accepted);
    if (c.accepted) {
      EXPECT_THAT(fake.calls, ElementsAreArray(kSuccessCalls));
      EXPECT_EQ(fake.tokenSent, c.token);
    } else {
      // Nothing is configured, checked or sent before the token is refused.
      EXPECT_THAT(fake.calls, ElementsAre());
      // The refusal is the only log line, with no progress or debug line before it.
      EXPECT_EQ(run.log, "[fatal] Invalid access token provided\n");
      EXPECT_EQ(run.status, 1);
    }
  }
}

// One row per way the sequence can end early.
struct FailureCase {
  std::string name;
  std::function<void(FakeServices&)> script;
  std::string detail;    // expected debug line, empty for none
  std::string fatal;     // expected fatal line
  std::string lastCall;  // the failing step's call
  bool reported;         // "Failed" sent for the registration id
};

// One row per step that can stop the run. Only the steps from GetAgent onward send the Failed
// report. The configuration, distribution, host-name and hardware-id failures log no debug line,
// and the two reachability checks end the run with their own fatal text.
std::vector<FailureCase> FailureCases() {
  return {
      {"configuration", [](FakeServices& f) { f.newConfig = Err("yaml broken"); }, "",
       "Could not initialise configuration", "NewConfig(External)", false},
      {"distribution", [](FakeServices& f) { f.processOsConfig = Err("no os-release"); }, "",
       "Failed to process the OS config", "ProcessOsConfig()", false},
      {"API reachability",
       [](FakeServices& f) { f.treskFatal = "Unable to connect to the installation API"; }, "",
       "Unable to connect to the installation API", "CheckTreskConnection()", false},
      {"host name", [](FakeServices& f) { f.hostname = Err("uname failed"); }, "",
       "Failed to get the Hostname of the machine", "getHostname()", false},
      {"hardware id", [](FakeServices& f) { f.hwid = Err("no machine-id"); }, "",
       "Failed to generate a hardware id for the host machine", "generateHwID()", false},
      {"registration",
       [](FakeServices& f) {
         f.registration =
             Err("Failed to register the agent due to not having enough Lumivar credits");
       },
       "Failed to register the Lumivar Agent: Failed to register the agent due to not having "
       "enough Lumivar credits",
       "Failed to register the Lumivar Agent", "registerAgent()", false},
      {"log collector",
       [](FakeServices& f) { f.logPortFatal = "Unable to connect to the Log Collection service"; },
       "", "Unable to connect to the Log Collection service", "CheckLogPort()", false},
      {"fetch record",
       [](FakeServices& f) { f.fetched = Err("Failed to get the linking key for the agent: x"); },
       "Failed to get the Lumivar Agent details: Failed to get the linking key for the agent: x",
       "Failed to retrieve the Lumivar Agent details", "GetAgent(agt-registered)", true},
      {"write file", [](FakeServices& f) { f.addConfig = Err("template missing"); },
       "Failed to write the Lumivar Agent config file: template missing",
       "Failed to write the Lumivar Agent config", "AddConfig()", true},
      {"ownership", [](FakeServices& f) { f.setConfigGroup = Err("no ossec group"); },
       "Failed to update the config file permissions: no ossec group",
       "Failed to update the config file permissions",
       "SetConfigGroup(/var/ossec/etc/ossec.conf)", true},
      {"link", [](FakeServices& f) { f.linkAgent = Err("exit status 1"); },
       "Failed to link the Lumivar Agent to the manager: exit status 1",
       "Failed to link the Lumivar Agent to the manager", "LinkAgent(LINK-KEY==)", true},
      {"start", [](FakeServices& f) { f.startAgent = Err("exit status 2"); },
       "Failed to start the Lumivar Agent: exit status 2", "Failed to start the Lumivar Agent",
       "StartAgent()", true},
      {"restart", [](FakeServices& f) { f.restartAgent = Err("signal: killed"); },
       "Failed to restart the Lumivar Agent: signal: killed",
       "Failed to restart the Lumivar Agent", "RestartAgent()", true},
      {"groups", [](FakeServices& f) { f.addGroups = Err("503"); },
       "Unable to add the groups to the Lumivar Agent: 503",
       "Failed to add the groups to the Lumivar Agent",
       "AddGroups(agt-fetched;default,ubuntu-debian)", true},
      {"completion",
       [](FakeServices& f) {
         f.completed = Err("Failed to update the Lumivar Agent status: agt-fetched");
       },
       "Failed to update the status of the Lumivar Agent: Failed to update the Lumivar Agent "
       "status: agt-fetched",
       "Failed to update the status of the Lumivar Agent",
       "updateAgentStatus(agt-fetched,Completed)", true},
  };
}

// Each failure must end the log with its single fatal line and produce the expected debug line or
// none. The calls must be exactly the success prefix up to the failing step, plus the Failed
// report where one is expected.
TEST_F(SetupSequenceTest, EveryFailureHasItsLinesAndStatusReport) {
  for (const auto& c : FailureCases()) {
    SCOPED_TRACE(c.name);
    FakeServices fake;
    c.script(fake);
    Outcome run = RunSequence(fake);
    ASSERT_TRUE(run.fatal);
    EXPECT_EQ(run.status, 1);

    std::vector<std::string> lines = Lines(run.log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[fatal] " + c.fatal);
    EXPECT_THAT(LinesAt(run.log, "fatal"), ElementsAre(c.fatal));
    if (c.detail.empty()) {
      EXPECT_THAT(LinesAt(run.log, "debug"), ElementsAre());
    } else {
      EXPECT_THAT(LinesAt(run.log, "debug"), ElementsAre(c.detail));
    }

    // The failing step is the last step run; only the status report may
    // follow, and it names the registration id, not the fetched record's id.
    std::vector<std::string> expected;
    // Builds the success prefix up to and including the failing step.
    for (const auto& call : kSuccessCalls) {
      expected.push_back(call);
      if (call == c.lastCall) break;
    }
    // If lastCall is not found in kSuccessCalls, the loop runs to the end and the last entry
    // differs, so a mistyped step name fails here instead of passing silently.
    ASSERT_EQ(expected.back(), c.lastCall) << "unknown step";
    if (c.reported) expected.push_back("updateAgentStatus(agt-registered,Failed)");
    EXPECT_THAT(fake.calls, ElementsAreArray(expected));
  }
}

// Progress lines must stop exactly where the run stopped. For example, an ownership failure leaves
// "Writing the Lumivar Agent config file" last, because the "written successfully" line comes only
// after SetConfigGroup. A restart failure still shows the gathering line.
TEST_F(SetupSequenceTest, ProgressStopsAtTheFailingStep) {
  struct Case {
    std::string name;
    std::function<void(FakeServices&)> script;
    std::string lastProgress;  // empty: no progress line at all
  } cases[] = {
      {"configuration", [](FakeServices& f) { f.newConfig = Err("x"); }, ""},
      {"registration", [](FakeServices& f) { f.registration = Err("x"); },
       "Registering the Lumivar Agent"},
      // "registered successfully" comes only once the record was fetched.
      {"log collector", [](FakeServices& f) { f.logPortFatal = "collector down"; },
       "Registering the Lumivar Agent"},
      {"fetch record", [](FakeServices& f) { f.fetched = Err("x"); },
       "Registering the Lumivar Agent"},
      {"ownership", [](FakeServices& f) { f.setConfigGroup = Err("x"); },
       "Writing the Lumivar Agent config file"},
      {"restart", [](FakeServices& f) { f.restartAgent = Err("x"); },
       "Gathering data to apply groups to the Lumivar Agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices fake;
    c.script(fake);
    Outcome run = RunSequence(fake);
    ASSERT_TRUE(run.fatal);
    std::vector<std::string> expected;
    if (!c.lastProgress.empty()) {
      for (const auto& line : kProgress) {
        expected.push_back(line);
        if (line == c.lastProgress) break;
      }
    }
    EXPECT_THAT(LinesAt(run.log, "info"), ElementsAreArray(expected));
  }
}

// When the Failed report itself fails, its error is logged at debug level after the step's own
// debug line. The fatal line still names the original step.
TEST_F(SetupSequenceTest, FailedReportThatFailsIsLoggedBeforeTheSameFatalLine) {
  FakeServices fake;
  fake.addConfig = Err("disk full");
  fake.failedReport = Err("Failed to update the Lumivar Agent status: agt-registered");
  Outcome run = RunSequence(fake);
  ASSERT_TRUE(run.fatal);
  EXPECT_EQ(run.status, 1);

  std::vector<std::string> lines = Lines(run.log);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("[debug] Failed to write the Lumivar Agent config file: disk full",
                          "[debug] Failed to set the Lumivar Agent status to Failed: Failed to "
                          "update the Lumivar Agent status: agt-registered",
                          "[fatal] Failed to write the Lumivar Agent config"));
}

// A failed Completed update is itself followed by the Failed report, and that report is sent for
// the registration id.
TEST_F(SetupSequenceTest, CompletionFailureIsFollowedByAFailedReport) {
  FakeServices fake;
  fake.completed = Err("Failed to decode the response for updating the agent");
  Outcome run = RunSequence(fake);
  ASSERT_TRUE(run.fatal);
  ASSERT_GE(fake.calls.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(fake.calls.end() - 2, fake.calls.end()),
              ElementsAre("updateAgentStatus(agt-fetched,Completed)",
                          "updateAgentStatus(agt-registered,Failed)"));
}

TEST_F(SetupSequenceTest, RestartComesThirtySecondsAfterTheStart) {
  FakeServices fake;
  Outcome run = RunSequence(fake);
  ASSERT_FALSE(run.fatal) << run.log;
  auto start = std::find(fake.calls.begin(), fake.calls.end(), "StartAgent()");
  ASSERT_NE(start, fake.calls.end());
  // Checks that two more entries exist before they are read, so a short list fails the test
  // instead of reading past its end.
  ASSERT_LT(start + 2, fake.calls.end());
  EXPECT_EQ(*(start + 1), "Sleep(30s)");
  EXPECT_EQ(*(start + 2), "RestartAgent()");
  EXPECT_EQ(kRestartPause, std::chrono::seconds(30));
}

// fail must write the message exactly as given, with % sequences left alone, and exit with status
// 1. It sends the Failed report for the given id only when report is true.
TEST(FailTest, WritesTheMessageUnchangedAndReportsOnlyWhenAsked) {
  struct Case {
    std::string name;
    std::string message;
    bool report;
    std::string agentId;
    std::vector<std::string> calls;
  } cases[] = {
      {"report on", "Failed to start the Lumivar Agent", true, "agt-9",
       {"updateAgentStatus(agt-9,Failed)"}},
      {"report off ignores the id", "Failed to start the Lumivar Agent", false, "agt-9", {}},
      {"no formatting of the message", "100% broken %s %v %%", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices fake;
    CaptureLog log;
    int status = 0;
    try {
      fail(fake, c.message, c.report, c.agentId);
    } catch (const FatalExit& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(log.text(), "[fatal] " + c.message + "\n");
    EXPECT_THAT(fake.calls, ElementsAreArray(c.calls));
  }
}

// The scan stage runs when nerrow or freemium is set. The Lumivar success line always follows the
// progress lines. A successful stage adds the Nerrow success line. A stage error ends with that
// error text as the fatal line, after the Lumivar success line.
TEST_F(SetupSequenceTest, HandlerRunsTheScanAgentStageWhenAsked) {
  const std::string lumivarSuccess = "Success! Your Lumivar Agent is configured and working";
  const std::string nerrowSuccess = "Success! Your Nerrow Agent is configured and working";
  struct Case {
    std::string name;
    bool nerrow;
    bool freemium;
    Result<> stage;
    bool stageRuns;
    std::string fatal;  // empty: the run succeeds
  } cases[] = {
      {"neither", false, false, {}, false, ""},
      {"nerrow", true, false, {}, true, ""},
      {"freemium", false, true, {}, true, ""},
      {"both", true, true, {}, true, ""},
      {"stage error", true, false, Err("Failed to link the Lumivar agent"), true,
       "Failed to link the Lumivar agent"},
      {"stage error text written as is", true, false, Err("50% done %s"), true, "50% done %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices fake;
    fake.nessus = c.stage;
    SetupOptions options;
    options.token = kToken;
    options.hostingType = "External";
    options.nerrow = c.nerrow;
    options.freemium = c.freemium;
    Outcome run = RunHandler(fake, options);

    std::vector<std::string> calls = kSuccessCalls;
    // Freemium also adds the freemium group to the AddGroups call at index 14.
    if (c.freemium) calls[14] = "AddGroups(agt-fetched;default,ubuntu-debian,freemium)";
    // The stage gets the final record's id and its user id as the groups.
    if (c.stageRuns) calls.push_back("SetupNessusAgent(agt-fetched,usr-final)");
    EXPECT_THAT(fake.calls, ElementsAreArray(calls));

    std::vector<std::string> info = LinesAt(run.log, "info");
    // Makes sure the success line's index exists before it is read.
    ASSERT_GE(info.size(), kProgress.size() + 1);
    EXPECT_EQ(info[kProgress.size()], lumivarSuccess);
    if (c.fatal.empty()) {
      EXPECT_FALSE(run.fatal);
      EXPECT_EQ(info.back(), c.stageRuns ? nerrowSuccess : lumivarSuccess);
      // The stage adds exactly one info line when it runs.
      EXPECT_EQ(info.size(), kProgress.size() + (c.stageRuns ? 2 : 1));
    } else {
      EXPECT_TRUE(run.fatal);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(Lines(run.log).back(), "[fatal] " + c.fatal);
      EXPECT_EQ(info.back(), lumivarSuccess);
    }
  }
}

}  // namespace
}  // namespace lumivar
