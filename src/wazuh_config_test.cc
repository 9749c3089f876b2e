/*
 * Tests the steps that replace the agent's configuration file. Each case runs in a fresh temporary
 * folder with the file-creation mask fixed at 027. Prepare lays out what lies at the path first:
 * nothing, an old file, a link to a file, a dangling link, an empty folder or a folder with an
 * entry. Besides the result, message and debug log, the tests check that the link target "target"
 * keeps its content and that "elsewhere" is never created, so no step goes through a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config.h"
#include "test_support.h"
#include "wazuh.h"

namespace lumivar {
namespace {

namespace fs = std::filesystem;
using testing::CaptureLog;
using testing::ReadFile;
using testing::TempDir;

// The mask clears group write and all bits for others, so kCreatedMode is 0666 & ~027 = 0640.
constexpr mode_t kUmask = 027;
constexpr mode_t kCreatedMode = 0666 & ~kUmask;
constexpr const char* kCreateError = "Failed to create the Lumivar Agent config file";

// Each test works in a fresh folder with a known file-creation mask and puts
// the run configuration back afterwards.
class AgentConfigFileTest : public ::testing::Test {
 protected:
  // umask is process-wide and returns the old mask, which TearDown puts back.
  void SetUp() override {
    saved_ = GetConfig();
    oldMask_ = ::umask(kUmask);
  }
  void TearDown() override {
    ::umask(oldMask_);
    GetConfig() = saved_;
  }

  // Uses lstat, so a link at the path is never reported as a regular file.
  static bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  // Keeps permission and special bits only. A missing entry is reported as a test failure.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Uses lstat, so a dangling link counts as existing.
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

 private:
  Config saved_;
  mode_t oldMask_ = 0;
};

// What lies at the configuration path before a step runs.
enum class Before { kNothing, kOldFile, kLinkToFile, kDanglingLink, kEmptyFolder, kFullFolder };

// Lays out the folder: "ossec.conf" as asked, "target" a file a link may
// point at, "elsewhere" the missing target of a dangling link.
std::string Prepare(const TempDir& dir, Before before) {
  std::string path = dir.File("ossec.conf");
  dir.Write("target", "target content");
  switch (before) {
    case Before::kNothing:
      break;
    case Before::kOldFile:
      // Longer than the rendered text, so bytes left behind would show. Mode 0604 differs from
      // 0640, so a reused file would be visible.
      dir.Write("ossec.conf", "old content that is longer than the new one\n");
      ::chmod(path.c_str(), 0604);
      break;
    case Before::kLinkToFile:
      fs::create_symlink(dir.File("target"), path);
      break;
    case Before::kDanglingLink:
      // "elsewhere" is never created, so this link dangles.
      fs::create_symlink(dir.File("elsewhere"), path);
      break;
    case Before::kEmptyFolder:
      fs::create_directory(path);
      break;
    case Before::kFullFolder:
      // Leaves a folder with an entry in it at the path; the tests below expect removing it to
      // fail.
      dir.Write("ossec.conf/inside", "x");
      break;
  }
  return path;
}

// Every layout except the full folder ends as a new regular file with the placeholders WAZUH_HOST
// and WAZUH_PORT replaced by LogUrl and LogPort. Links are removed, never followed.
TEST_F(AgentConfigFileTest, AddConfigReplacesWhateverIsAtThePath) {
  struct Case {
    Before before;
    std::string error;  // empty: success
    std::string log;
  } cases[] = {
      {Before::kNothing, "", ""},
      {Before::kOldFile, "", ""},
      {Before::kLinkToFile, "", ""},
      {Before::kDanglingLink, "", ""},
      {Before::kEmptyFolder, "", ""},
      {Before::kFullFolder, "Failed to remove the existing agent config file", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = Prepare(dir, c.before);
    GetConfig().WazuhConfigPath = path;
    GetConfig().LogUrl = "collector.example";
    GetConfig().LogPort = "1514";
    std::string tmpl =
        dir.Write("agent.conf", "<address>WAZUH_HOST</address>\n<port>WAZUH_PORT</port>\n");
    CaptureLog log;
    auto added = AddConfig(tmpl);
    // The enum's index labels a failing case in the output.
    int label = static_cast<int>(c.before);
    EXPECT_EQ(log.text(), c.log) << label;
    EXPECT_EQ(ReadFile(dir.File("target")), "target content") << label;
    EXPECT_FALSE(Exists(dir.File("elsewhere"))) << label;
    if (!c.error.empty()) {
      ASSERT_FALSE(added.has_value()) << label;
      EXPECT_EQ(added.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(added.has_value()) << label << ": " << added.error();
    EXPECT_TRUE(IsRegularFile(path)) << label;
    // Even the old 0604 file ends at 0640, which shows the file was created anew rather than
    // reused.
    EXPECT_EQ(ModeOf(path), kCreatedMode) << label;
    EXPECT_EQ(ReadFile(path), "<address>collector.example</address>\n<port>1514</port>\n") << label;
  }
}

// The parent folder is missing: the removal step finds nothing and succeeds, creation then fails
// with its logged message, and no folder is made.
TEST_F(AgentConfigFileTest, AddConfigWithoutItsFolder) {
  TempDir dir;
  GetConfig().WazuhConfigPath = dir.File("etc/ossec.conf");
  std::string tmpl = dir.Write("agent.conf", "WAZUH_HOST");
  CaptureLog log;
  auto added = AddConfig(tmpl);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), kCreateError);
  EXPECT_EQ(log.text(), std::string("[debug] ") + kCreateError + "\n");
  EXPECT_FALSE(Exists(dir.File("etc")));
}

// The template is read before anything is removed, so a missing template
// leaves the agent's working configuration in place.
TEST_F(AgentConfigFileTest, UnreadableTemplateKeepsTheOldFile) {
  TempDir dir;
  std::string path = Prepare(dir, Before::kOldFile);
  GetConfig().WazuhConfigPath = path;
  CaptureLog log;
  auto added = AddConfig(dir.File("agent.conf"));
  ASSERT_FALSE(added.has_value());
  // The message comes from template reading, before any removal.
  EXPECT_EQ(added.error(), "Failed to read the Lumivar Agent config template");
  EXPECT_EQ(ReadFile(path), "old content that is longer than the new one\n");
  // The unchanged mode shows the old file was never touched.
  EXPECT_EQ(ModeOf(path), 0604u);
}

// Links and the empty folder are removed themselves, and the target survives. The full folder
// cannot be removed and stays. Nothing is logged.
TEST_F(AgentConfigFileTest, RemoveTakesAwayTheEntryItself) {
  struct Case {
    Before before;
    bool removed;  // else: the error
  } cases[] = {
      {Before::kNothing, true},      {Before::kOldFile, true},     {Before::kLinkToFile, true},
      {Before::kDanglingLink, true}, {Before::kEmptyFolder, true}, {Before::kFullFolder, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = Prepare(dir, c.before);
    CaptureLog log;
    auto removed = removeConfigFile(path);
    int label = static_cast<int>(c.before);
    if (c.removed) {
      EXPECT_TRUE(removed.has_value()) << label << ": " << removed.error();
      EXPECT_FALSE(Exists(path)) << label;
    } else {
      ASSERT_FALSE(removed.has_value()) << label;
      EXPECT_EQ(removed.error(), "Failed to remove the existing agent config file");
      EXPECT_TRUE(Exists(path)) << label;
    }
    EXPECT_EQ(ReadFile(dir.File("target")), "target content") << label;
    EXPECT_EQ(log.text(), "") << label;
  }
}

TEST_F(AgentConfigFileTest, RemoveBelowMissingOrNonFolder) {
  TempDir dir;
  // lstat reports ENOENT for a missing parent, so there is nothing to remove.
  EXPECT_TRUE(removeConfigFile(dir.File("missing/ossec.conf")).has_value());
  std::string file = dir.Write("file", "kept");
  // A path below a regular file makes lstat fail with a different error, so removal is tried and
  // fails, while the file keeps its content.
  auto removed = removeConfigFile(file + "/ossec.conf");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Failed to remove the existing agent config file");
  EXPECT_EQ(ReadFile(file), "kept");
}

// Creation never reuses what is there and never goes through a link.
TEST_F(AgentConfigFileTest, CreateMakesANewEmptyFileOnly) {
  // Creation refuses every existing entry, including a dangling link, and logs its failure. Only
  // an empty path succeeds.
  struct Case {
    Before before;
    bool created;
  } cases[] = {
      {Before::kNothing, true},       {Before::kOldFile, false},     {Before::kLinkToFile, false},
      {Before::kDanglingLink, false}, {Before::kEmptyFolder, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = Prepare(dir, c.before);
    CaptureLog log;
    auto created = createConfigFile(path);
    int label = static_cast<int>(c.before);
    if (c.created) {
      ASSERT_TRUE(created.has_value()) << label << ": " << created.error();
      EXPECT_TRUE(IsRegularFile(path));
      EXPECT_EQ(ModeOf(path), kCreatedMode);
      EXPECT_EQ(ReadFile(path), "");
      EXPECT_EQ(log.text(), "");
    } else {
      ASSERT_FALSE(created.has_value()) << label;
      EXPECT_EQ(created.error(), kCreateError);
      EXPECT_EQ(log.text(), std::string("[debug] ") + kCreateError + "\n") << label;
    }
    EXPECT_EQ(ReadFile(dir.File("target")), "target content") << label;
    EXPECT_FALSE(Exists(dir.File("elsewhere"))) << label;
    if (c.before == Before::kOldFile) {
      // A failed creation leaves the old file's content as it was.
      EXPECT_EQ(ReadFile(path), "old content that is longer than the new one\n");
    }
  }
}

// The file is opened without truncation and written from its start, so "abc" over "0123456789"
// leaves "abc3456789". This is why AddConfig removes and recreates the file first. The 200000-byte
// write exercises the loop over partial writes.
TEST_F(AgentConfigFileTest, WriteFillsTheFileFromItsStart) {
  TempDir dir;
  std::string path = dir.Write("ossec.conf", "0123456789");
  CaptureLog log;
  ASSERT_TRUE(writeConfigFile(path, "abc").has_value());
  EXPECT_EQ(ReadFile(path), "abc3456789");
  ASSERT_TRUE(writeConfigFile(path, std::string(200000, 'z')).has_value());
  EXPECT_EQ(ReadFile(path), std::string(200000, 'z'));
  EXPECT_EQ(log.text(), "");
}

// Writing never creates a file, refuses a link at the path and cannot open a folder for writing.
// No failure is logged.
TEST_F(AgentConfigFileTest, WriteFailures) {
  constexpr const char* kOpenError = "Failed to open the agent config file for writing";
  struct Case {
    Before before;
    std::string error;
  } cases[] = {
      {Before::kNothing, kOpenError},
      {Before::kLinkToFile, kOpenError},
      {Before::kDanglingLink, kOpenError},
      {Before::kEmptyFolder, kOpenError},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = Prepare(dir, c.before);
    CaptureLog log;
    auto written = writeConfigFile(path, "new");
    int label = static_cast<int>(c.before);
    ASSERT_FALSE(written.has_value()) << label;
    EXPECT_EQ(written.error(), c.error) << label;
    EXPECT_EQ(ReadFile(dir.File("target")), "target content") << label;
    EXPECT_FALSE(Exists(dir.File("elsewhere"))) << label;
    EXPECT_EQ(log.text(), "") << label;
  }
}

// The full device refuses every write, and a device cannot be synced: the
// two later failures of a write, without touching any real file.
TEST_F(AgentConfigFileTest, WriteAndSyncFailures) {
  CaptureLog log;
  auto full = writeConfigFile("/dev/full", "data");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "Failed to write the agent config to the buffer");
  // Empty text skips the write loop, so the fsync step is reached and its failure is returned.
  auto unsynced = writeConfigFile("/dev/full", "");
  ASSERT_FALSE(unsynced.has_value());
  EXPECT_EQ(unsynced.error(), "Failed to save the agent config file");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace lumivar
