/*
 * Checks the Linux host module against temporary files and scripted tools instead of system paths.
 * It covers parsing os-release lines and files, choosing the distribution family in the
 * process-wide config, rendering the agent template, and setting a config file's owner from given
 * passwd and group files. It also covers running the agents' tools. Each case builds its inputs in
 * a fresh TempDir and passes the paths to the overloads that take them. Tool runs use a shell
 * script that records its argv, stdin and stdin source, wrapped by RunWithOutputsCaught, which
 * redirects this process's stdout and stderr so leaked output shows. Log text is captured with
 * CaptureLog and compared exactly.
 */
#include "linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "config.h"
#include "test_support.h"

namespace lumivar {
namespace {

using testing::CaptureLog;
using testing::ReadFile;
using testing::RedirectFd;
using testing::TempDir;
using namespace std::string_literals;

// Every test here may change the process-wide run configuration; it is put
// back afterwards.
class LinuxTest : public ::testing::Test {
 protected:
  // The whole Config is copied by value, so TearDown can assign it back however many fields a test
  // changed.
  void SetUp() override { saved_ = GetConfig(); }
  void TearDown() override { GetConfig() = saved_; }

 private:
  // The copy taken in SetUp. It is written back even after a failed assertion, because gtest still
  // runs TearDown.
  Config saved_;
};

// ---- os-release lines ------------------------------------------------------

TEST(OsParseLineTest, KeysValuesAndSkippedLines) {
  // An empty error means the line must parse. The cases fix these rules. Only '#' at the very
  // first column makes a comment, so " #ID=centos" gives the key "#ID". Only spaces are trimmed
  // around key and value; tabs and '\r' stay. The split is at the first '=', so "X=a=b=c" yields
  // "a=b=c". A line with no '=' at all, even " ", is an error.
  struct Case {
    std::string line;
    std::string key;
    std::string value;
    std::string error;  // empty: parsed
  } cases[] = {
      {"", "", "", "Skipping: zero-length"},
      {"#ID=centos", "", "", "Skipping: comment"},
      {"#", "", "", "Skipping: comment"},
      {" #ID=centos", "#ID", "centos", ""},
      {"NAME", "", "", "Can not extract key=value"},
      {" ", "", "", "Can not extract key=value"},
      {"ID=centos", "ID", "centos", ""},
      {"ID=\"centos\"", "ID", "centos", ""},
      {"  ID  =  centos  ", "ID", "centos", ""},
      {" ID = \"centos\" ", "ID", "centos", ""},
      {"ID='ubuntu'", "ID", "'ubuntu'", ""},
      {"ID=\tcentos", "ID", "\tcentos", ""},
      {"\tID=centos", "\tID", "centos", ""},
      {"ID=centos\r", "ID", "centos\r", ""},
      {"X=a=b=c", "X", "a=b=c", ""},
      {"=value", "", "value", ""},
      {"X=", "X", "", ""},
      {"X=  ", "X", "", ""},
      // Outer quotes.
      {"X=\"", "X", "", ""},
      {"X=\"\"", "X", "", ""},
      {"X=\"abc", "X", "\"abc", ""},
      {"X=abc\"", "X", "abc\"", ""},
      {"X='a\"'", "X", "a", ""},
      {"X='a\"b'", "X", "a\"b", ""},
      {"X=\"'a'\"", "X", "'a'", ""},
      {"X=  \"  spaced  \"  ", "X", "  spaced  ", ""},
      {"X=\"\"\"", "X", "\"", ""},
      // Unescaping, quoted or not, pass after pass.
      {"PRETTY_NAME=\"a \\\"b\\\" c\"", "PRETTY_NAME", "a \"b\" c", ""},
      {"X=\\$HOME \\`cmd\\` \\\\", "X", "$HOME `cmd` \\", ""},
      {"X=\\\\\"", "X", "\\\"", ""},
      {"X=\\\\$", "X", "\\$", ""},
      {"X=\\\\`", "X", "`", ""},
      {"X=\\n\\t", "X", "\\n\\t", ""},
  };
  // ASSERT inside the loop stops the whole test at the first failing case, so later cases go
  // unchecked until it passes.
  for (const auto& c : cases) {
    auto parsed = osParseLine(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << "[" << c.line << "] " << parsed.error();
      EXPECT_EQ(parsed->key, c.key) << "[" << c.line << "]";
      EXPECT_EQ(parsed->value, c.value) << "[" << c.line << "]";
    } else {
      ASSERT_FALSE(parsed.has_value()) << "[" << c.line << "]";
      EXPECT_EQ(parsed.error(), c.error) << "[" << c.line << "]";
    }
  }
}

// ---- os-release files ------------------------------------------------------

TEST(OsParseFileTest, LinesOfAFile) {
  // 65535 bytes is the longest line accepted and 65536 is refused. A '\r' before the '\n' counts
  // toward the limit: 65534 'x' plus "\r\n" passes, while 65535 'x' plus "\r\n" fails.
  const std::string longest(65535, 'x');
  const std::string tooLong(65536, 'x');
  // The cases show these rules. An empty file gives no lines, not an error. A last line without
  // '\n' is still returned. Only one '\r' is dropped at a line's end. One over-long line anywhere
  // fails the whole file, and no earlier lines are returned.
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> lines;
    std::string error;  // empty: read
  } cases[] = {
      {"empty file", "", {}, ""},
      {"line feeds", "a\nb\n", {"a", "b"}, ""},
      {"last line without line feed", "a\nb", {"a", "b"}, ""},
      {"carriage returns", "a\r\nb\r\n", {"a", "b"}, ""},
      {"only one carriage return dropped", "a\r\r\n", {"a\r"}, ""},
      {"carriage return inside a line", "a\rb\n", {"a\rb"}, ""},
      {"empty lines", "\n\nc\n", {"", "", "c"}, ""},
      {"longest line", longest + "\nID=centos\n", {longest, "ID=centos"}, ""},
      {"longest line with carriage return", longest.substr(1) + "\r\n", {longest.substr(1)}, ""},
      {"longest last line", longest, {longest}, ""},
      {"line across the read size",
       std::string(65530, 'a') + "\nbcdefghijk\n",
       {std::string(65530, 'a'), "bcdefghijk"},
       ""},
      {"too long", tooLong + "\n", {}, "line too long"},
      {"too long with its carriage return", longest + "\r\n", {}, "line too long"},
      {"too long last line", tooLong, {}, "line too long"},
      {"too long in the middle",
       "ID=centos\n" + std::string(70000, 'y') + "\nNAME=x\n",
       {},
       "line too long"},
  };
  // A new TempDir per case keeps each "os-release" file apart.
  for (const auto& c : cases) {
    TempDir dir;
    auto lines = osParseFile(dir.Write("os-release", c.content));
    if (c.error.empty()) {
      ASSERT_TRUE(lines.has_value()) << c.name << ": " << lines.error();
      EXPECT_EQ(*lines, c.lines) << c.name;
    } else {
      ASSERT_FALSE(lines.has_value()) << c.name;
      EXPECT_EQ(lines.error(), c.error) << c.name;
    }
  }
}

// The two failures come from different steps. A missing path fails at "open". A directory opens
// but fails at "read" with "is a directory".
TEST(OsParseFileTest, UnreadableFiles) {
  TempDir dir;
  auto missing = osParseFile(dir.File("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "open " + dir.File("missing") + ": no such file or directory");
  auto folder = osParseFile(dir.path().string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "read " + dir.path().string() + ": is a directory");
}

// A repeated key keeps its last value ("ubuntu" over "debian"). Blank, comment and '='-less lines
// are skipped without failing the file. " =x" is stored under the empty key.
TEST(OsReadFileTest, LaterKeysWinAndBadLinesAreSkipped) {
  TempDir dir;
  auto release = osReadFile(dir.Write(
      "os-release", "NAME=\"First\"\n\n# comment\nnonsense\nID=debian\nID=\"ubuntu\"\n =x\n"));
  ASSERT_TRUE(release.has_value()) << release.error();
  EXPECT_EQ(*release, (OsRelease{{"NAME", "First"}, {"ID", "ubuntu"}, {"", "x"}}));
}

// The fallback is read only when the primary cannot be read. A readable primary wins even when it
// is empty or has no ID. A primary with a 65536-byte line counts as unreadable, so the fallback's
// ID is used.
TEST(OsReadTest, FirstReadableFileWins) {
  struct Case {
    std::string name;
    std::optional<std::string> primary;   // none: missing
    std::optional<std::string> fallback;  // none: missing
    OsRelease release;
  } cases[] = {
      {"primary", "ID=centos\n", "ID=ubuntu\n", {{"ID", "centos"}}},
      {"primary missing", std::nullopt, "ID=ubuntu\n", {{"ID", "ubuntu"}}},
      {"primary without ID", "NAME=x\n", "ID=centos\n", {{"NAME", "x"}}},
      {"primary empty", "", "ID=centos\n", {}},
      {"primary with a too long line",
       std::string(65536, 'z') + "\nID=centos\n",
       "ID=ubuntu\n",
       {{"ID", "ubuntu"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string primary = c.primary ? dir.Write("etc", *c.primary) : dir.File("etc");
    std::string fallback = c.fallback ? dir.Write("lib", *c.fallback) : dir.File("lib");
    auto release = osRead(primary, fallback);
    ASSERT_TRUE(release.has_value()) << c.name << ": " << release.error();
    EXPECT_EQ(*release, c.release) << c.name;
  }
}

// The primary fails on its long line and the fallback is missing. Only the fallback's error is
// returned; the primary's is dropped.
TEST(OsReadTest, BothUnreadableGivesTheSecondFilesError) {
  TempDir dir;
  dir.Write("etc", std::string(65536, 'z'));
  auto release = osRead(dir.File("etc"), dir.File("lib"));
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error(), "open " + dir.File("lib") + ": no such file or directory");
}

// ---- The distribution family ----------------------------------------------

TEST_F(LinuxTest, DistributionFamilyFromOsRelease) {
  // From the cases, ID "centos" or "almalinux" maps to "RHEL-CentOS" and "ubuntu" to
  // "ubuntu-debian". The comparison is exact and case-sensitive, so "CentOS", "rhel", "debian" and
  // "'ubuntu'" are refused. The error appends NAME, or nothing when NAME is absent. NAME is copied
  // as is, so "100% %s" is not treated as a format. A readable primary without ID is refused and
  // the fallback is not consulted.
  struct Case {
    std::optional<std::string> primary;  // none: missing
    std::string fallback;
    std::string distro;  // empty: error
    std::string error;
  } cases[] = {
      {"ID=centos\n", "", "RHEL-CentOS", ""},
      {"ID=\"centos\"\n", "", "RHEL-CentOS", ""},
      {"  ID =  centos  \n", "", "RHEL-CentOS", ""},
      {"ID=almalinux\n", "", "RHEL-CentOS", ""},
      {"NAME=\"Ubuntu\"\r\nID=\"ubuntu\"\r\n", "", "ubuntu-debian", ""},
      {"ID=debian\nID=ubuntu\n", "", "ubuntu-debian", ""},
      {"ID=ubuntu\nID=debian\nNAME=\"Debian GNU/Linux\"\n", "", "",
       "Unsupported OS: Debian GNU/Linux"},
      {"ID=CentOS\nNAME=\"CentOS Linux\"\n", "", "", "Unsupported OS: CentOS Linux"},
      {"ID=rhel\nNAME=\"Red Hat Enterprise Linux\"\n", "", "",
       "Unsupported OS: Red Hat Enterprise Linux"},
      {"ID='ubuntu'\nNAME=Ubuntu\n", "", "", "Unsupported OS: Ubuntu"},
      {"ID=\tcentos\n", "", "", "Unsupported OS: "},
      {"ID=debian\n", "", "", "Unsupported OS: "},
      {"#ID=centos\nNAME=Commented\n", "", "", "Unsupported OS: Commented"},
      {" #ID=centos\n", "", "", "Unsupported OS: "},
      {"ID=x\nNAME=100% %s Linux\n", "", "", "Unsupported OS: 100% %s Linux"},
      {std::nullopt, "ID=centos\n", "RHEL-CentOS", ""},
      {"NAME=NoId\n", "ID=centos\n", "", "Unsupported OS: NoId"},
      {std::string(65536, 'a') + "\n", "ID=ubuntu\n", "ubuntu-debian", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string primary = c.primary ? dir.Write("etc", *c.primary) : dir.File("etc");
    std::string fallback = dir.Write("lib", c.fallback);
    // The sentinel shows whether the function wrote Distro. A refused ID must leave it exactly as
    // it was.
    GetConfig().Distro = "unchanged";
    CaptureLog log;
    auto processed = ProcessOsConfig(primary, fallback);
    // The label is cut to 60 characters so the 65536-byte case does not flood failure messages.
    std::string label = c.primary.value_or("(missing)").substr(0, 60);
    if (c.distro.empty()) {
      ASSERT_FALSE(processed.has_value()) << label;
      EXPECT_EQ(processed.error(), c.error) << label;
      EXPECT_EQ(GetConfig().Distro, "unchanged") << label;
    } else {
      ASSERT_TRUE(processed.has_value()) << label << ": " << processed.error();
      EXPECT_EQ(GetConfig().Distro, c.distro) << label;
    }
    // Neither success nor an unsupported ID writes anything to the log. Only unreadable files do,
    // as the next test shows.
    EXPECT_EQ(log.text(), "") << label;
  }
}

// With both files missing, the returned error is generic. The debug line carries the fallback's
// open error, and Distro stays untouched.
TEST_F(LinuxTest, NoReadableOsReleaseLeavesTheFamilyAlone) {
  TempDir dir;
  GetConfig().Distro = "unchanged";
  CaptureLog log;
  auto processed = ProcessOsConfig(dir.File("etc"), dir.File("lib"));
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error(), "Failed to load the OS information");
  EXPECT_EQ(log.text(), "[debug] Failed to read OS release information: open " + dir.File("lib") +
                            ": no such file or directory\n");
  EXPECT_EQ(GetConfig().Distro, "unchanged");
}

// ---- The agent configuration template ---------------------------------------

TEST_F(LinuxTest, TemplateRendering) {
  // Every WAZUH_HOST becomes LogUrl, then every WAZUH_PORT becomes LogPort. So a port token inside
  // the host value is replaced, but a host token inside the port value is not. Matching scans left
  // to right without overlap: "WAZUH_WAZUH_HOST" gives "WAZUH_h". An embedded NUL and near-miss
  // tokens ("WAZUH_HOS", the "S" after WAZUH_PORT) pass through unchanged.
  struct Case {
    std::string text;
    std::string host;
    std::string port;
    std::string rendered;
  } cases[] = {
      {"<address>WAZUH_HOST</address><port>WAZUH_PORT</port>", "logs.example", "1514",
       "<address>logs.example</address><port>1514</port>"},
      {"WAZUH_HOST WAZUH_HOST\nWAZUH_PORT,WAZUH_PORT", "h", "p", "h h\np,p"},
      {"WAZUH_HOSTWAZUH_PORTWAZUH_HOST", "h", "1", "h1h"},
      {"no tokens\r\n\t<x a=\"1\"/>", "h", "1", "no tokens\r\n\t<x a=\"1\"/>"},
      {"nul\0byte WAZUH_HOS WAZUH_PORTS"s, "h", "9", "nul\0byte WAZUH_HOS 9S"s},
      {"WAZUH_WAZUH_HOST", "h", "1", "WAZUH_h"},
      // The port pass runs over the host's text too, not the other way round.
      {"WAZUH_HOST", "aWAZUH_PORTb", "1514", "a1514b"},
      {"WAZUH_PORT", "h", "WAZUH_HOST", "WAZUH_HOST"},
      {"WAZUH_HOST:WAZUH_PORT", "", "", ":"},
      {"", "h", "1", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    GetConfig().LogUrl = c.host;
    GetConfig().LogPort = c.port;
    // dir.Write returns the file's full path, which is handed to the template overload.
    auto rendered = GetConfigFile(dir.Write("agent.conf", c.text));
    ASSERT_TRUE(rendered.has_value()) << rendered.error();
    EXPECT_EQ(*rendered, c.rendered) << c.text;
  }
}

// A missing template is an error, not an empty render. The debug line keeps the underlying open
// error, while the returned message stays generic.
TEST_F(LinuxTest, UnreadableTemplateIsAnError) {
  TempDir dir;
  CaptureLog log;
  auto rendered = GetConfigFile(dir.File("agent.conf"));
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error(), "Failed to read the Lumivar Agent config template");
  EXPECT_EQ(log.text(), "[debug] Failed to read the Lumivar Agent config template: open " +
                            dir.File("agent.conf") + ": no such file or directory\n");
}

// ---- Ownership of the agent configuration file ------------------------------

constexpr const char* kPasswd =
    "# local users\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "root:x:0:0:root:/root:/bin/bash\n";

// Giving a file to uid 0 and arbitrary groups requires root, so each case is skipped otherwise.
// The base SetUp runs first so TearDown still has a config to restore.
class SetConfigGroupTest : public LinuxTest {
 protected:
  void SetUp() override {
    LinuxTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  }

  // A file owned by 1:1, so that any change shows.
  std::string Target(const TempDir& dir) {
    std::string path = dir.Write("ossec.conf", "<ossec_config/>");
    // EXPECT rather than ASSERT, so a failed chown is reported but the case still runs. Its check
    // against 1:1 would then show the problem.
    EXPECT_EQ(::chown(path.c_str(), 1, 1), 0);
    return path;
  }

  // lstat reads a symlink's own owner rather than its target's. The link test depends on this to
  // tell the two apart.
  static std::pair<uid_t, gid_t> OwnerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
  }
};

TEST_F(SetConfigGroupTest, OwnerAndGroupFromTheAccountFiles) {
  // The uid comes from root's line in the passwd file and the gid from ossec's line in the group
  // file. The cases show these rules. A leading '+', leading zeros and spaces around the line are
  // accepted, and "-0" is 0. Comment lines, other names such as "ossecx" and lines with only three
  // fields are skipped, and the first full match wins (4245, not 9). 4294967294 is the largest gid
  // accepted.
  struct Case {
    std::string passwd;
    std::string group;
    gid_t gid;
  } cases[] = {
      {kPasswd, "root:x:0:\nossec:x:4242:\n", 4242},
      {kPasswd, "ossec:x:+4243:wazuh,root\n", 4243},
      {kPasswd, "  ossec:x:0004244:  \n", 4244},
      {kPasswd, "#ossec:x:1:\nossecx:x:2:\nossec:x:3\nossec:x:4245:\nossec:x:9:\n", 4245},
      {kPasswd, "ossec:x:-0:\n", 0},
      {"root:x:+0:0:root:/root:/bin/sh\n", "ossec:x:4294967294:\n", 4294967294u},
      {"root:x:1\nroot:x:0:0:root:/root\n", "ossec:x:7:\n", 7},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = Target(dir);
    CaptureLog log;
    auto set = SetConfigGroup(path, dir.Write("passwd", c.passwd), dir.Write("group", c.group));
    ASSERT_TRUE(set.has_value()) << c.group << set.error();
    EXPECT_EQ(OwnerOf(path), std::make_pair(uid_t{0}, c.gid)) << c.group;
    // A successful change logs nothing.
    EXPECT_EQ(log.text(), "");
  }
}

// Each failure leaves the file at 1:1 and logs exactly one debug line. A name that is not found
// gives a "Failed to find the correct ..." error. A found name whose id will not parse gives
// "Failed to set the permissions on the config file" instead. 4294967295 is refused because it
// equals (gid_t)-1, which chown takes as "leave the group unchanged".
TEST_F(SetConfigGroupTest, FailuresLeaveTheFileAlone) {
  struct Case {
    std::string name;
    std::optional<std::string> passwd;  // none: missing
    std::optional<std::string> group;   // none: missing
    std::string debug;                  // %p and %g stand for the two files' paths
    std::string error;
  } cases[] = {
      {"no root", "daemon:x:1:1::/:/bin/sh\nroot:x:0:0:\n#root:x:0:0::/:/bin/sh\n",
       "ossec:x:4242:\n", "Failed to find the user: user: unknown user root",
       "Failed to find the correct user for the config file"},
      {"no passwd file", std::nullopt, "ossec:x:4242:\n",
       "Failed to find the user: open %p: no such file or directory",
       "Failed to find the correct user for the config file"},
      {"uid not a number", "root:x:zero:0:root:/root:/bin/sh\n", "ossec:x:4242:\n",
       "Failed to convert the root user id: parsing \"zero\": invalid syntax",
       "Failed to set the permissions on the config file"},
      {"uid empty", "root:x::0:root:/root:/bin/sh\n", "ossec:x:4242:\n",
       "Failed to convert the root user id: parsing \"\": invalid syntax",
       "Failed to set the permissions on the config file"},
      {"no ossec", kPasswd, "root:x:0:\nwazuh:x:4242:\n",
       "Failed to find the user group: group: unknown group ossec",
       "Failed to find the correct user group for the config file"},
      {"no group file", kPasswd, std::nullopt,
       "Failed to find the user group: open %g: no such file or directory",
       "Failed to find the correct user group for the config file"},
      {"gid not a number", kPasswd, "ossec:x:42x:\n",
       "Failed to convert the ossec group id: parsing \"42x\": invalid syntax",
       "Failed to set the permissions on the config file"},
      {"gid sign only", kPasswd, "ossec:x:-:\n",
       "Failed to convert the ossec group id: parsing \"-\": invalid syntax",
       "Failed to set the permissions on the config file"},
      {"gid negative", kPasswd, "ossec:x:-1:\n",
       "Failed to convert the ossec group id: parsing \"-1\": value out of range",
       "Failed to set the permissions on the config file"},
      {"gid too big for an id", kPasswd, "ossec:x:4294967295:\n",
       "Failed to convert the ossec group id: parsing \"4294967295\": value out of range",
       "Failed to set the permissions on the config file"},
      {"gid too big for any integer", kPasswd, "ossec:x:99999999999999999999999:\n",
       "Failed to convert the ossec group id: parsing \"99999999999999999999999\": value out "
       "of range",
       "Failed to set the permissions on the config file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = Target(dir);
    std::string passwd = c.passwd ? dir.Write("passwd", *c.passwd) : dir.File("passwd");
    std::string group = c.group ? dir.Write("group", *c.group) : dir.File("group");
    // The expected text names the temporary files, so their real paths replace the markers. Each
    // marker is replaced once at most.
    std::string debug = c.debug;
    if (auto at = debug.find("%p"); at != std::string::npos) debug.replace(at, 2, passwd);
    if (auto at = debug.find("%g"); at != std::string::npos) debug.replace(at, 2, group);
    CaptureLog log;
    auto set = SetConfigGroup(path, passwd, group);
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_EQ(set.error(), c.error) << c.name;
    EXPECT_EQ(log.text(), "[debug] " + debug + "\n") << c.name;
    EXPECT_EQ(OwnerOf(path), std::make_pair(uid_t{1}, gid_t{1})) << c.name;
  }
}

// Both lookups succeed here, so the failure comes from changing the owner. The debug line names
// lchown as the call that failed.
TEST_F(SetConfigGroupTest, MissingFileIsRefused) {
  TempDir dir;
  CaptureLog log;
  auto set = SetConfigGroup(dir.File("ossec.conf"), dir.Write("passwd", kPasswd),
                            dir.Write("group", "ossec:x:4242:\n"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "Failed to update the config file permissions");
  EXPECT_EQ(log.text(), "[debug] Failed to update the config file permissions: lchown " +
                            dir.File("ossec.conf") + ": no such file or directory\n");
}

// A link at the path changes owner itself; what it points at never does.
TEST_F(SetConfigGroupTest, LinkAtThePathIsNotFollowed) {
  // The link is set to 1:1 first, so its change to 0:4242 is visible. The target must keep 1:1.
  TempDir dir;
  std::string target = Target(dir);
  std::string link = dir.File("link.conf");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 1, 1), 0);
  auto set =
      SetConfigGroup(link, dir.Write("passwd", kPasswd), dir.Write("group", "ossec:x:4242:\n"));
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(OwnerOf(link), std::make_pair(uid_t{0}, gid_t{4242}));
  EXPECT_EQ(OwnerOf(target), std::make_pair(uid_t{1}, gid_t{1}));
}

// ---- The agents' tools ------------------------------------------------------

// A stand-in tool: records its arguments one per line in brackets, the exact
// bytes of its input and where that input came from, writes a line to each
// output and exits with the status given (a signal name: killed by it).
std::string StubTool(const TempDir& dir, const std::string& ending) {
  // readlink on fd 0 records where stdin came from: "pipe:[...]" for a pipe or "/dev/null". cat
  // stores the exact input bytes, with no newline added. The ending runs last and decides the exit
  // status; its "$$" is this script's own shell, so "kill -KILL $$" ends the tool by a signal.
  std::string path = dir.Write("tool",
                               "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " +
                                   dir.File("argv") +
                                   "\n"
                                   "readlink /proc/$$/fd/0 > " +
                                   dir.File("stdin-source") +
                                   "\n"
                                   "cat > " +
                                   dir.File("stdin") +
                                   "\n"
                                   "echo tool-stdout\n"
                                   "echo tool-stderr >&2\n" +
                                   ending + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// What one tool run left behind.
struct ToolRun {
  // Result of the operation itself. The other fields hold the log text and whatever reached this
  // process's stdout and stderr while it ran.
  Result<> result;
  std::string log;
  std::string ourStdout;
  std::string ourStderr;
};

// The redirects live in an inner block so stdout and stderr are put back before the files are
// read. A child started by the operation inherits fds 1 and 2, so any output not captured or
// discarded by the code under test lands in "our-stdout" or "our-stderr".
template <class Operation>
ToolRun RunWithOutputsCaught(const TempDir& dir, Operation operation) {
  ToolRun run;
  CaptureLog log;
  {
    RedirectFd out(STDOUT_FILENO, dir.File("our-stdout"));
    RedirectFd err(STDERR_FILENO, dir.File("our-stderr"));
    run.result = operation();
  }
  run.log = log.text();
  run.ourStdout = ReadFile(dir.File("our-stdout"));
  run.ourStderr = ReadFile(dir.File("our-stderr"));
  return run;
}

// Used by the failure cases to check that the key never appears in the debug log.
constexpr const char* kLinkingKey = "MDAxIGFnZW50IGFueSAxMC4wLjAuMSAnc2VjcmV0IGtleSc=";

// The tool gets "-i" and the key as one argument. Spaces, quotes and "$X" arrive unsplit and
// unexpanded, and an empty key still arrives as an empty argument "[]". Stdin is a pipe carrying
// exactly "y", with no newline. The tool's stdout is swallowed, but its stderr passes through to
// this process's stderr.
TEST_F(LinuxTest, LinkAgentAnswersYesAndPassesTheKeyAsOneArgument) {
  for (std::string key :
       {std::string(kLinkingKey), std::string("with space 'and' \"quotes\" $X"), std::string()}) {
    TempDir dir;
    GetConfig().WazuhManagerBinLocation = StubTool(dir, "exit 0");
    ToolRun run = RunWithOutputsCaught(dir, [&] { return LinkAgent(key); });
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(ReadFile(dir.File("argv")), "[-i]\n[" + key + "]\n");
    EXPECT_EQ(ReadFile(dir.File("stdin")), "y");
    EXPECT_EQ(ReadFile(dir.File("stdin-source")).substr(0, 5), "pipe:");
    EXPECT_EQ(run.ourStdout, "");
    EXPECT_EQ(run.ourStderr, "tool-stderr\n");
    EXPECT_EQ(run.log, "");
  }
}

// The debug detail distinguishes exit status, a killing signal, and a path that cannot be executed
// ("fork/exec PATH: ..."). The returned error is the same in all three cases.
TEST_F(LinuxTest, LinkAgentFailures) {
  struct Case {
    std::optional<std::string> ending;  // none: no tool at the path
    std::string detail;                 // %t stands for the tool's path
  } cases[] = {
      {"exit 1", "exit status 1"},
      {"exit 2", "exit status 2"},
      {"kill -KILL $$", "signal: killed"},
      {std::nullopt, "fork/exec %t: no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string tool = c.ending ? StubTool(dir, *c.ending) : dir.File("manage_agents");
    GetConfig().WazuhManagerBinLocation = tool;
    ToolRun run = RunWithOutputsCaught(dir, [&] { return LinkAgent(kLinkingKey); });
    std::string detail = c.detail;
    if (auto at = detail.find("%t"); at != std::string::npos) detail.replace(at, 2, tool);
    ASSERT_FALSE(run.result.has_value()) << detail;
    EXPECT_EQ(run.result.error(), "Failed to link the Lumivar Agent and manager");
    EXPECT_EQ(run.log, "[debug] Failed to link the agent to the manager: " + detail + "\n");
    EXPECT_EQ(run.log.find(kLinkingKey), std::string::npos);
  }
}

// The control tool gets only the action word as its argument, with stdin from /dev/null. Both of
// its outputs are kept from this process. The 3,000,000-byte case writes far more than a Linux
// pipe holds by default (64 KiB). If the output were piped and left unread, the tool would block
// and never exit, so this case must still finish with success.
TEST_F(LinuxTest, StartAndRestartRunTheControlToolQuietly) {
  struct Case {
    const char* action;
    Result<> (*operation)();
    std::string ending;
    std::string error;  // empty: success
    std::string log;
  } cases[] = {
      {"start", StartAgent, "exit 0", "", ""},
      {"restart", RestartAgent, "exit 0", "", ""},
      {"start", StartAgent, "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 0", "",
       ""},
      {"start", StartAgent, "exit 1", "Failed to start the Lumivar Agent",
       "[debug] Failed to start the Lumivar Agent: exit status 1\n"},
      {"restart", RestartAgent, "exit 1", "Failed to restart the Lumivar Agent",
       "[debug] Failed to restart the Lumivar Agent: exit status 1\n"},
      {"restart", RestartAgent, "kill -TERM $$", "Failed to restart the Lumivar Agent",
       "[debug] Failed to restart the Lumivar Agent: signal: terminated\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    GetConfig().WazuhAgentBin = StubTool(dir, c.ending);
    // The function pointer is passed directly as the Operation and called with no arguments.
    ToolRun run = RunWithOutputsCaught(dir, c.operation);
    if (c.error.empty()) {
      EXPECT_TRUE(run.result.has_value()) << c.ending << run.result.error();
    } else {
      ASSERT_FALSE(run.result.has_value()) << c.ending;
      EXPECT_EQ(run.result.error(), c.error);
    }
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(ReadFile(dir.File("argv")), std::string("[") + c.action + "]\n");
    EXPECT_EQ(ReadFile(dir.File("stdin")), "");
    EXPECT_EQ(ReadFile(dir.File("stdin-source")), "/dev/null\n");
    EXPECT_EQ(run.ourStdout, "") << c.ending;
    EXPECT_EQ(run.ourStderr, "") << c.ending;
  }
}

// A missing control binary fails the start. The fork/exec detail appears only in the debug line.
TEST_F(LinuxTest, MissingControlTool) {
  TempDir dir;
  GetConfig().WazuhAgentBin = dir.File("ossec-control");
  ToolRun run = RunWithOutputsCaught(dir, StartAgent);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "Failed to start the Lumivar Agent");
  EXPECT_EQ(run.log, "[debug] Failed to start the Lumivar Agent: fork/exec " +
                         dir.File("ossec-control") + ": no such file or directory\n");
}

// Seven arguments in fixed order: "agent", "link", then name, host, port, groups and key, each as
// one "--x=value" argument. Values are passed without checks: empty strings stay empty, spaces
// stay inside one argument, and the port is printed in decimal even when 0 or -1.
TEST_F(LinuxTest, LinkNessusAgentPassesSevenArguments) {
  struct Case {
    std::string name;
    std::string groups;
    std::string ip;
    int64_t port;
    std::string key;
    std::string argv;
  } cases[] = {
      {"agent-7", "user-9", "192.0.2.10", 8834, std::string(64, 'a'),
       "[agent]\n[link]\n[--name=agent-7]\n[--host=192.0.2.10]\n[--port=8834]\n"
       "[--groups=user-9]\n[--key=" +
           std::string(64, 'a') + "]\n"},
      {"", "", "", 0, "",
       "[agent]\n[link]\n[--name=]\n[--host=]\n[--port=0]\n[--groups=]\n[--key=]\n"},
      {"a b", "g1 g2", "h", -1, "k k",
       "[agent]\n[link]\n[--name=a b]\n[--host=h]\n[--port=-1]\n[--groups=g1 g2]\n[--key=k k]\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Config& config = GetConfig();
    config.NessusCliBin = StubTool(dir, "exit 0");
    config.NessusIp = c.ip;
    config.NessusPort = c.port;
    config.NessusKey = c.key;
    ToolRun run = RunWithOutputsCaught(dir, [&] { return LinkNessusAgent(c.name, c.groups); });
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(ReadFile(dir.File("argv")), c.argv);
    EXPECT_EQ(ReadFile(dir.File("stdin-source")), "/dev/null\n");
    EXPECT_EQ(run.ourStdout, "");
    EXPECT_EQ(run.ourStderr, "");
    EXPECT_EQ(run.log, "");
  }
}

// The returned error and the debug prefix use different wording. ourStderr must stay empty even
// though the tool writes to stderr, so this tool's stderr is not passed through as LinkAgent's is.
TEST_F(LinuxTest, LinkNessusAgentFailures) {
  struct Case {
    std::optional<std::string> ending;  // none: no tool at the path
    std::string detail;
  } cases[] = {
      {"exit 1", "exit status 1"},
      {"kill -KILL $$", "signal: killed"},
      {std::nullopt, "fork/exec %t: no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string tool = c.ending ? StubTool(dir, *c.ending) : dir.File("nessuscli");
    GetConfig().NessusCliBin = tool;
    std::string detail = c.detail;
    if (auto at = detail.find("%t"); at != std::string::npos) detail.replace(at, 2, tool);
    // The lambda captures nothing; the name and groups are fixed because only the failure path
    // matters here.
    ToolRun run = RunWithOutputsCaught(dir, [] { return LinkNessusAgent("n", "g"); });
    ASSERT_FALSE(run.result.has_value()) << detail;
    EXPECT_EQ(run.result.error(), "Failed to link the Lumivar agent");
    EXPECT_EQ(run.log, "[debug] Failed to link the Nessus agent: " + detail + "\n");
    EXPECT_EQ(run.ourStderr, "");
  }
}

}  // namespace
}  // namespace lumivar
