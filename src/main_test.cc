/*
 * Tests the entry point's seams: command-line parsing with its exact output, masking of the token
 * in argv, the hosting-type rule, the action lookup and the two host-identity reads. A Transcript
 * tags each write with its stream, so the order between standard output and standard error is
 * checked. Host-identity tests write temporary files through TempDir and call the path-taking
 * overloads; only one test reads the real uname result.
 */
#include "main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstring>

#include "test_support.h"

namespace lumivar {
namespace {

using lumivar::testing::TempDir;

// Must match the header Main's usage hook writes to standard output.
constexpr std::string_view kUsageHead = "Tarvik Lumivar\nUsage: lumivar [options]\n\n";

// Options are sorted by name, two lines each, with "string" or "int" after valued options. Only
// -type shows a default, since the others default to an empty string, 0 or false.
constexpr std::string_view kListing =
    "  -action string\n"
    "    \tThe action you wish the installer to perform\n"
    "  -freemium\n"
    "    \tEnable the free Glimmark product\n"
    "  -helper\n"
    "    \tTurn on verbose output\n"
    "  -kestrow\n"
    "    \tEnable Kestrow\n"
    "  -name string\n"
    "    \tSet a friendly name for the agent\n"
    "  -nerrow\n"
    "    \tInstall and setup Nerrow agent\n"
    "  -quiet\n"
    "    \tTurn off stderr output\n"
    "  -sid int\n"
    "    \tThe Tarvik identifier for the server\n"
    "  -token string\n"
    "    \tApplication token from MyTarvik\n"
    "  -type string\n"
    "    \tDefine if this is a Tarvik hosted server (Internal) or External (default "
    "\"External\")\n";

// What reached standard output ('o') and standard error ('e'), in order.
struct Transcript {
  // One entry per sink call, tagged with its stream, so a reordered or merged write fails the
  // comparison.
  std::vector<std::pair<char, std::string>> events;
  OptionSet::Sink Out() {
    return [this](std::string_view t) { events.emplace_back('o', std::string(t)); };
  }
  OptionSet::Sink Err() {
    return [this](std::string_view t) { events.emplace_back('e', std::string(t)); };
  }
};

using Events = std::vector<std::pair<char, std::string>>;

// Each spelling asks for help, including a double dash and a value after "=". The header goes to
// standard output and the listing to standard error, with no error line.
TEST(ParseCommandLineTest, HelpPrintsUsageOnly) {
  for (std::string arg : {"-h", "--help", "-help", "--h=1"}) {
    Transcript transcript;
    auto parsed = ParseCommandLine({arg}, transcript.Out(), transcript.Err());
    EXPECT_EQ(parsed.status, ParseStatus::kHelp) << arg;
    EXPECT_EQ(transcript.events,
              (Events{{'o', std::string(kUsageHead)}, {'e', std::string(kListing)}}))
        << arg;
  }
}

// The error line goes to standard error, ends in a newline and comes before the usage text. Cases:
// a bad number, an overflowing number, a bad yes/no value, a missing value at the end, an unknown
// option, three dashes, and a name differing only in case.
TEST(ParseCommandLineTest, ErrorLineThenUsageHeadThenListing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-sid", "abc"}, R"(invalid value "abc" for flag -sid: parse error)"},
      {{"-sid=99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -sid: value out of range)"},
      {{"-quiet=maybe"}, R"(invalid boolean value "maybe" for -quiet: parse error)"},
      {{"-action", "setup-agent", "-token"}, "flag needs an argument: -token"},
      {{"-action", "setup-agent", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"---token=x"}, "bad flag syntax: ---token=x"},
      {{"-Token=x"}, "flag provided but not defined: -Token"},
  };
  for (const auto& c : cases) {
    Transcript transcript;
    std::string label = ::testing::PrintToString(c.args);
    auto parsed = ParseCommandLine(c.args, transcript.Out(), transcript.Err());
    EXPECT_EQ(parsed.status, ParseStatus::kError) << label;
    EXPECT_EQ(transcript.events, (Events{{'e', c.line + "\n"},
                                         {'o', std::string(kUsageHead)},
                                         {'e', std::string(kListing)}}))
        << label;
  }
}

// No arguments keeps every default, so type is "External". "0x10" gives sid 16. A bare word stops
// parsing, so a positional "setup-agent" is not an action. "-quiet false" sets quiet and stops at
// "false", so the later -action is never read. "-sid -3" takes the dashed value. "-type=" sets
// type to empty. A successful parse writes nothing.
TEST(ParseCommandLineTest, DefaultsAndValues) {
  struct Case {
    std::vector<std::string> args;
    CommandLine expected;
  } cases[] = {
      {{}, CommandLine{.type = "External"}},
      {{"-token", "T", "--type=Foo", "-sid", "0x10", "-kestrow", "-name", "web 1", "-action",
        "setup-agent", "-nerrow", "-quiet", "-helper", "-freemium"},
       CommandLine{.token = "T",
                   .type = "Foo",
                   .sid = 16,
                   .kestrow = true,
                   .name = "web 1",
                   .action = "setup-agent",
                   .nerrow = true,
                   .quiet = true,
                   .helper = true,
                   .freemium = true}},
      // Parsing stops at a bare word; the action stays empty.
      {{"setup-agent"}, CommandLine{.type = "External"}},
      {{"-quiet", "false", "-action", "setup-agent"},
       CommandLine{.type = "External", .quiet = true}},
      {{"-action", "Setup-Agent"}, CommandLine{.type = "External", .action = "Setup-Agent"}},
      {{"-sid", "-3", "-type", "Foo"}, CommandLine{.type = "Foo", .sid = -3}},
      {{"-type="}, CommandLine{}},
  };
  for (const auto& c : cases) {
    Transcript transcript;
    std::string label = ::testing::PrintToString(c.args);
    auto parsed = ParseCommandLine(c.args, transcript.Out(), transcript.Err());
    ASSERT_EQ(parsed.status, ParseStatus::kOk) << label;
    const CommandLine& got = parsed.values;
    const CommandLine& want = c.expected;
    EXPECT_EQ(got.token, want.token) << label;
    EXPECT_EQ(got.type, want.type) << label;
    EXPECT_EQ(got.sid, want.sid) << label;
    EXPECT_EQ(got.kestrow, want.kestrow) << label;
    EXPECT_EQ(got.name, want.name) << label;
    EXPECT_EQ(got.action, want.action) << label;
    EXPECT_EQ(got.nerrow, want.nerrow) << label;
    EXPECT_EQ(got.quiet, want.quiet) << label;
    EXPECT_EQ(got.helper, want.helper) << label;
    EXPECT_EQ(got.freemium, want.freemium) << label;
    EXPECT_TRUE(transcript.events.empty()) << label;
  }
}

// Masking works on NUL-terminated writable copies laid out like argv. Each value keeps its length:
// 32 token bytes become 32 'x' bytes. In the third case, "-token=abc" is the value of -name, so
// only the later "z" is masked.
TEST(ParseCommandLineTest, TokenIsHiddenInTheArgumentMemory) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
  } cases[] = {
      {{"-token=0123456789abcdef0123456789abcdef", "-action", "setup-agent"},
       {"-token=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "-action", "setup-agent"}},
      {{"--token", "secret", "-quiet"}, {"--token", "xxxxxx", "-quiet"}},
      {{"-name", "-token=abc", "-token", "z"}, {"-name", "-token=abc", "-token", "x"}},
  };
  for (const auto& c : cases) {
    Transcript transcript;
    auto parsed = ParseCommandLine(c.args, transcript.Out(), transcript.Err());
    ASSERT_EQ(parsed.status, ParseStatus::kOk);
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const std::string& arg : c.args)
      storage.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
    for (auto& s : storage) argv.push_back(s.data());
    // Saved before masking, to show the parsed token is a separate string that keeps its text.
    std::string token = parsed.values.token;
    HideOptionValues(argv, parsed.occurrences, "token");
    std::vector<std::string> after(argv.begin(), argv.end());
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(parsed.values.token, token);
  }
}

// INT64_MAX still gives "Internal", while 0 and INT64_MIN pass the type through, even an empty
// one.
TEST(HostingTypeForTest, PositiveSidMeansInternal) {
  struct Case {
    std::string type;
    int64_t sid;
    std::string result;
  } cases[] = {
      {"External", 5, "Internal"}, {"Foo", 1, "Internal"},      {"", INT64_MAX, "Internal"},
      {"Foo", -3, "Foo"},          {"External", 0, "External"}, {"", INT64_MIN, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostingTypeFor(c.type, c.sid), c.result) << c.sid;
}

// Case, a trailing space, a prefix and an embedded NUL all fail to match; an empty value matches
// only an empty entry.
TEST(InArrayTest, ExactByteMatch) {
  struct Case {
    std::string value;
    std::vector<std::string> list;
    bool found;
  } cases[] = {
      {"setup-agent", {"setup-agent"}, true},
      {"Setup-Agent", {"setup-agent"}, false},
      {"setup-agent ", {"setup-agent"}, false},
      {"setup", {"setup-agent"}, false},
      {"", {"setup-agent"}, false},
      {"", {}, false},
      {"", {""}, true},
      {"b", {"a", "b", "c"}, true},
      {std::string("a\0b", 3), {"a"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(inArray(c.value, c.list), c.found) << c.value;
}

TEST(GetHostnameTest, NodeNameOrProcFile) {
  const std::string n63(63, 'a');
  const std::string n64(64, 'b');
  const std::string long600(600, 'c');
  // A node of up to 63 bytes wins over the file. A 64-byte, empty or failed (nullopt) node leads
  // to the file. One trailing newline is dropped, a lone newline gives an empty name, and 600
  // bytes are cut to 512. An empty file, or no usable node with the file missing, is the error.
  struct Case {
    std::optional<std::string> node;
    std::optional<std::string> proc;  // nullopt: no such file
    Result<std::string> result;
  } cases[] = {
      {"web01", "other\n", "web01"},
      {"Web01.Example.COM", std::nullopt, "Web01.Example.COM"},
      {n63, std::nullopt, n63},
      {n64, "from-proc\n", "from-proc"},
      {"", "from-proc\n", "from-proc"},
      {std::nullopt, "from-proc\n", "from-proc"},
      {"", "no-newline", "no-newline"},
      {"", "two\n\n", "two\n"},
      {"", "\n", ""},
      {"", long600, std::string(512, 'c')},
      {"", "", Err("Failed to get the Hostname")},
      {n64, std::nullopt, Err("Failed to get the Hostname")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A missing file is a path in the temporary folder that was never written.
    std::string path = c.proc ? dir.Write("hostname", *c.proc) : dir.File("missing");
    std::optional<std::string_view> node;
    if (c.node) node = *c.node;
    EXPECT_EQ(getHostname(node, path), c.result) << c.node.value_or("(uname failed)");
  }
}

// A folder opens for reading but its read fails, taking the same error path as an empty file.
TEST(GetHostnameTest, UnreadableProcEntryFails) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_EQ(getHostname(std::nullopt, dir.File("folder")),
            Result<std::string>(Err("Failed to get the Hostname")));
}

// Runs the no-argument path with the real uname; the proc path is missing, so a pass shows the
// node name was used. Hosts whose node name the code would reject are skipped.
TEST(GetHostnameTest, UsesTheKernelNodeName) {
  struct utsname system {};
  ASSERT_EQ(::uname(&system), 0);
  std::string node = system.nodename;
  if (node.empty() || node.size() > 63) GTEST_SKIP() << "node name not usable on this host";
  TempDir dir;
  EXPECT_EQ(getHostname(dir.File("missing")), Result<std::string>(node));
}

// A readable dbus file is used even when it is empty or all white space, giving "" instead of the
// etc value. Only valid UTF-8 white space at the ends is trimmed. A zero-width character, an ASCII
// control outside the set, and invalid bytes such as a lone 0xFF or 0xA0 stop the trim and stay.
TEST(GenerateHwIdTest, FirstReadableFileTrimmed) {
  struct Case {
    std::optional<std::string> dbus;
    std::optional<std::string> etc;
    Result<std::string> result;
  } cases[] = {
      {"dbus-id\n", "etc-id\n", "dbus-id"},
      {std::nullopt, "etc-id\n", "etc-id"},
      {"", "etc-id\n", ""},
      {" \t\r\n", "etc-id\n", ""},
      {"id\r\n", std::nullopt, "id"},
      {"  id  ", std::nullopt, "id"},
      {"\v\fid a b\t", std::nullopt, "id a b"},
      {"\xc2\xa0id\xe3\x80\x80", std::nullopt, "id"},              // U+00A0, U+3000
      {"\xc2\x85id\xe2\x80\xa8\xe2\x80\xa9", std::nullopt, "id"},  // U+0085, U+2028, U+2029
      {"\xe1\x9a\x80\xe2\x80\x80id\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f", std::nullopt, "id"},
      {"\xe2\x80\x8bid\xe2\x80\x8b", std::nullopt,
       "\xe2\x80\x8bid\xe2\x80\x8b"},  // not white space
      {"\x1cid\x1c", std::nullopt, "\x1cid\x1c"},
      {"id\xff\n", std::nullopt, "id\xff"},
      {"\xa0id", std::nullopt, "\xa0id"},  // a lone byte is not U+00A0
      {"id\xa0", std::nullopt, "id\xa0"},
      {"ABCdef0123\n", std::nullopt, "ABCdef0123"},
      {std::nullopt, std::nullopt, Err("Unable to generate a HardwareID")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string dbus = c.dbus ? dir.Write("dbus-machine-id", *c.dbus) : dir.File("no-dbus");
    std::string etc = c.etc ? dir.Write("etc-machine-id", *c.etc) : dir.File("no-etc");
    EXPECT_EQ(generateHwID(dbus, etc), c.result) << ::testing::PrintToString(c.dbus);
  }
}

// A folder at the dbus path counts as unreadable and falls back to the etc file. With folders at
// both paths, the combined error is returned.
TEST(GenerateHwIdTest, FolderInPlaceOfAFileFallsBack) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("dbus"));
  std::filesystem::create_directory(dir.File("etc"));
  EXPECT_EQ(generateHwID(dir.File("dbus"), dir.Write("etc-id", "from-etc\n")),
            Result<std::string>("from-etc"));
  EXPECT_EQ(generateHwID(dir.File("dbus"), dir.File("etc")),
            Result<std::string>(Err("Unable to generate a HardwareID")));
}

}  // namespace
}  // namespace lumivar
