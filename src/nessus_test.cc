/*
 * Tests SetupNessusAgent against a recording ProcessRunner and a captured log. The fixture fills
 * the global Config with the tool path, address, port and key before each test. Afterwards it
 * restores the saved Config and clears the runner, so no settings leak between tests. The checks
 * cover the free product skipping the link, the exact link command with its output handling, and
 * how a failed link is reported.
 */
#include "nessus.h"

#include <gtest/gtest.h>

#include "config.h"
#include "process.h"
#include "test_support.h"

namespace lumivar {
namespace {

using testing::CaptureLog;

// Records the commands it is given and answers each with the same result.
class FakeRunner : public ProcessRunner {
 public:
  // Every call gets the same answer, so one runner models all-success or all-failure.
  explicit FakeRunner(Result<> answer) : answer_(std::move(answer)) {}
  Result<> Run(const Command& command) override {
    commands.push_back(command);
    return answer_;
  }
  // Public so tests can check exactly what would have run, in order.
  std::vector<Command> commands;

 private:
  Result<> answer_;
};

class SetupNessusAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetConfig();
    Config& config = GetConfig();
    config.NessusCliBin = "/opt/nessus_agent/sbin/nessuscli";
    config.NessusIp = "192.0.2.10";
    config.NessusPort = 8834;
    config.NessusKey = std::string(64, 'f');
  }
  void TearDown() override {
    // Clears the runner so no later test runs through a pointer to a destroyed local FakeRunner.
    SetProcessRunner(nullptr);
    GetConfig() = saved_;
  }

 private:
  Config saved_;
};

// Logged before the free-product check, so both paths start with these lines.
constexpr const char* kProgressLines =
    "[info] Downloading the Nerrow Agent installer\n"
    "[info] Installing the Nerrow Agent\n";

TEST_F(SetupNessusAgentTest, FreeProductLinksNothing) {
  GetConfig().Freemium = true;
  FakeRunner runner{Result<>{}};
  SetProcessRunner(&runner);
  CaptureLog log;
  EXPECT_TRUE(SetupNessusAgent("agent-1", "user-1").has_value());
  EXPECT_EQ(log.text(), kProgressLines);
  EXPECT_TRUE(runner.commands.empty());
}

// The arguments come from the name, the groups argument and the four Config fields. No standard
// input is given, and both outputs are discarded.
TEST_F(SetupNessusAgentTest, LinksTheAgentOnceWithItsTool) {
  GetConfig().Freemium = false;
  FakeRunner runner{Result<>{}};
  SetProcessRunner(&runner);
  CaptureLog log;
  EXPECT_TRUE(SetupNessusAgent("agent-1", "user-1").has_value());
  EXPECT_EQ(log.text(), std::string(kProgressLines) + "[info] Linking the Nerrow Agent\n");
  ASSERT_EQ(runner.commands.size(), 1u);
  const Command& run = runner.commands[0];
  EXPECT_EQ(run.program, "/opt/nessus_agent/sbin/nessuscli");
  EXPECT_EQ(run.args, (std::vector<std::string>{
                          "agent", "link", "--name=agent-1", "--host=192.0.2.10", "--port=8834",
                          "--groups=user-1", "--key=" + std::string(64, 'f')}));
  EXPECT_FALSE(run.input.has_value());
  EXPECT_EQ(run.out, OutputMode::kDiscard);
  EXPECT_EQ(run.err, OutputMode::kDiscard);
}

// The runner's error text appears only in the debug log line; the caller gets a fixed message
// instead.
TEST_F(SetupNessusAgentTest, FailedLinkIsPassedOn) {
  GetConfig().Freemium = false;
  FakeRunner runner{Err("exit status 1")};
  SetProcessRunner(&runner);
  CaptureLog log;
  auto setup = SetupNessusAgent("agent-1", "user-1");
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error(), "Failed to link the Lumivar agent");
  EXPECT_EQ(log.text(), std::string(kProgressLines) +
                            "[info] Linking the Nerrow Agent\n"
                            "[debug] Failed to link the Nessus agent: exit status 1\n");
}

}  // namespace
}  // namespace lumivar
