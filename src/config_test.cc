/*
 * Tests for the configuration code: decoding YAML onto the run record, encoding the six-field file
 * record, creating the default file, and loading the configuration through NewConfig. Decoding
 * tests compare whole records through Describe, starting from Preset, so any field that a document
 * changes by mistake shows up. Encoding tests check each text against both yaml-cpp and the
 * project's own decoder. CheckYaml and NewConfig tests work in a fresh temporary folder and
 * capture the log. They reset the shared record returned by GetConfig, because it persists between
 * tests.
 */
#include "config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "test_support.h"

namespace lumivar {
namespace {

using testing::CaptureLog;
using testing::ReadFile;
using testing::TempDir;

namespace fs = std::filesystem;

// The error text, or "" for success.
std::string ErrorOf(const Result<>& result) { return result ? "" : result.error(); }

// Every field of the record with its key, written out independently of the
// decoder's own table, so that a test failure shows which field differs.
std::string Describe(const Config& c) {
  // Booleans become the literal words so they line up with the other "key=value" lines. A wrong
  // boolean then shows up in the same diff as the text fields.
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out;
  auto add = [&](std::string_view key, const std::string& value) {
    // One "key=value" line per field, in a fixed order. Two records with equal output agree on
    // every field listed here.
    out += std::string(key) + "=" + value + "\n";
  };
  add("api_url", c.ApiUrl);
  add("log_port", c.LogPort);
  add("log_url", c.LogUrl);
  add("log_timeout", std::to_string(c.LogTimeout));
  add("environment", c.Environment);
  add("wazuh_config_path", c.WazuhConfigPath);
  add("apitoken", c.ApiToken);
  add("operatingsystem", c.OperatingSystem);
  add("hostingtype", c.HostingType);
  add("kestrow", b(c.Kestrow));
  add("friendlyname", c.FriendlyName);
  add("distro", c.Distro);
  add("hardwareid", c.HardwareId);
  add("hostname", c.Hostname);
  add("wazuhmanagerbinlocation", c.WazuhManagerBinLocation);
  add("wazuhagentbin", c.WazuhAgentBin);
  add("sid", std::to_string(c.Sid));
  add("os", c.Os);
  add("freemium", b(c.Freemium));
  add("installerlocation", c.InstallerLocation);
  add("wazuhdownload", c.WazuhDownload);
  add("wazuhmanageagentsexe", c.WazuhManageAgentsExe);
  add("restartosseccmd", c.RestartOssecCmd);
  add("nessusinstallerlocation", c.NessusInstallerLocation);
  add("nessusdownload", c.NessusDownload);
  add("nessuskey", c.NessusKey);
  add("nessusip", c.NessusIp);
  add("nessuscliexe", c.NessusCliExe);
  add("nessusclibin", c.NessusCliBin);
  add("nessusport", std::to_string(c.NessusPort));
  return out;
}

// A record with something in every field, to see what decoding changes.
Config Preset() {
  // Each string field that is set holds a value that no test document uses. Sid is negative,
  // Kestrow is true and Freemium is false. If a decode clears, flips or overwrites any of them,
  // the record stops matching a fresh Preset().
  Config c;
  c.ApiUrl = "preset";
  c.LogPort = "preset";
  c.LogUrl = "preset";
  c.LogTimeout = 77;
  c.Environment = "dev";
  c.WazuhConfigPath = "preset";
  c.Os = "linux";
  c.Kestrow = true;
  c.Freemium = false;
  c.NessusPort = 8834;
  c.Sid = -3;
  c.NessusKey = "preset";
  return c;
}

// ---- Decoding: the document as a whole ---------------------------------------

TEST(DecodeConfigYamlTest, DocumentsThatChangeNothing) {
  // Empty, comment-only, null and empty-mapping documents must all succeed without touching the
  // record. The last two show that keys match only in their exact lowercase spelling: ApiUrl,
  // API_URL, apiurl, NessusPort and nessus_port are all ignored, as is an unknown key holding
  // nested collections.
  const char* texts[] = {
      "",
      "\n\n",
      "# only a comment\n",
      "  # indented comment\n\n# another\n",
      "~",
      "null\n",
      "NULL",
      "---\n",
      "--- # marker and comment\n",
      "--- ~\n",
      "{}",
      "...\n",
      "unknown: 1\nApiUrl: x\nAPI_URL: x\napiurl: x\nlogport: 1\nNessusPort: 1\nnessus_port: 1\n",
      "extra:\n  nested: {a: [1, 2]}\nother: [x, y]\n",
  };
  for (const char* text : texts) {
    Config config = Preset();
    auto result = DecodeConfigYaml(text, config);
    EXPECT_TRUE(result.has_value()) << "[" << text << "] " << ErrorOf(result);
    // Comparing against a fresh Preset() proves that no field was cleared or defaulted, not just
    // that no error came back.
    EXPECT_EQ(Describe(config), Describe(Preset())) << "[" << text << "]";
  }
}

TEST(DecodeConfigYamlTest, DocumentsThatAreErrors) {
  // Every failure, whatever its cause, must carry the "yaml: " prefix. The last two cases contain
  // a valid api_url before the bad value, or are the bad value, so they also check that nothing is
  // half-applied.
  const char* texts[] = {
      "- api_url: x\n",  // a list at the top
      "[1, 2]",
      "just some text",  // a non-null scalar at the top
      "42",
      "'null'",                // quoted, so not null
      "api_url: [unclosed\n",  // not YAML
      "api_url: a: b\n",
      "api_url: 'x' y\n",
      "api_url: x\n- y\n",
      "api_url: *undefined\n",
      "api_url: @x\n",
      "api_url: x\n bad indent: y\n",
      "{api_url: x",
      "api_url: x\nnessusport: abc\n",
      "api_url: [x]\n",
  };
  for (const char* text : texts) {
    Config config = Preset();
    auto result = DecodeConfigYaml(text, config);
    ASSERT_FALSE(result.has_value()) << "[" << text << "]";
    EXPECT_TRUE(result.error().starts_with("yaml: ")) << result.error();
    // A failed decoding leaves the record as it was.
    EXPECT_EQ(Describe(config), Describe(Preset())) << "[" << text << "]";
  }
}

TEST(DecodeConfigYamlTest, EveryKeySetsItsOwnField) {
  // Values v1 to v30 follow each key's position, so a key wired to the wrong field shows the wrong
  // number. Positions 10 and 19 are the two booleans, and 4, 17 and 30 are the integers.
  const char* text =
      "api_url: v1\nlog_port: v2\nlog_url: v3\nlog_timeout: 4\nenvironment: v5\n"
      "wazuh_config_path: v6\napitoken: v7\noperatingsystem: v8\nhostingtype: v9\n"
      "kestrow: true\nfriendlyname: v11\ndistro: v12\nhardwareid: v13\nhostname: v14\n"
      "wazuhmanagerbinlocation: v15\nwazuhagentbin: v16\nsid: 17\nos: v18\nfreemium: yes\n"
      "installerlocation: v20\nwazuhdownload: v21\nwazuhmanageagentsexe: v22\n"
      "restartosseccmd: v23\nnessusinstallerlocation: v24\nnessusdownload: v25\n"
      "nessuskey: v26\nnessusip: v27\nnessuscliexe: v28\nnessusclibin: v29\nnessusport: 30\n";
  Config expected;
  expected.ApiUrl = "v1";
  expected.LogPort = "v2";
  expected.LogUrl = "v3";
  expected.LogTimeout = 4;
  expected.Environment = "v5";
  expected.WazuhConfigPath = "v6";
  expected.ApiToken = "v7";
  expected.OperatingSystem = "v8";
  expected.HostingType = "v9";
  expected.Kestrow = true;
  expected.FriendlyName = "v11";
  expected.Distro = "v12";
  expected.HardwareId = "v13";
  expected.Hostname = "v14";
  expected.WazuhManagerBinLocation = "v15";
  expected.WazuhAgentBin = "v16";
  expected.Sid = 17;
  expected.Os = "v18";
  expected.Freemium = true;
  expected.InstallerLocation = "v20";
  expected.WazuhDownload = "v21";
  expected.WazuhManageAgentsExe = "v22";
  expected.RestartOssecCmd = "v23";
  expected.NessusInstallerLocation = "v24";
  expected.NessusDownload = "v25";
  expected.NessusKey = "v26";
  expected.NessusIp = "v27";
  expected.NessusCliExe = "v28";
  expected.NessusCliBin = "v29";
  expected.NessusPort = 30;
  Config config;
  ASSERT_TRUE(DecodeConfigYaml(text, config).has_value());
  EXPECT_EQ(Describe(config), Describe(expected));
}

TEST(DecodeConfigYamlTest, AbsentKeysKeepTheirValuesAndTheLaterRepeatWins) {
  Config config = Preset();
  // A key repeated in a block mapping is not an error, and the later value replaces the earlier
  // one. A key that is absent leaves its preset field alone.
  ASSERT_TRUE(DecodeConfigYaml("api_url: first\nlog_url: l\napi_url: second\n", config));
  Config expected = Preset();
  expected.ApiUrl = "second";
  expected.LogUrl = "l";
  EXPECT_EQ(Describe(config), Describe(expected));

  Config flow = Preset();
  // The same rule holds in flow style. A quoted key such as 'log_port' matches like a plain one,
  // and a quoted value goes into a text field as is.
  ASSERT_TRUE(DecodeConfigYaml("{nessusport: 1, 'log_port': '2', nessusport: 3}", flow));
  EXPECT_EQ(flow.NessusPort, 3);
  EXPECT_EQ(flow.LogPort, "2");
}

TEST(DecodeConfigYamlTest, OnlyTheFirstDocumentIsRead) {
  Config config = Preset();
  // The second document after the "---" marker is never applied, so LogUrl keeps its preset value.
  ASSERT_TRUE(DecodeConfigYaml("api_url: x\n---\nlog_url: y\n", config).has_value());
  EXPECT_EQ(config.ApiUrl, "x");
  EXPECT_EQ(config.LogUrl, Preset().LogUrl);
}

// Streams on which reading every document never returned.
TEST(DecodeConfigYamlTest, MalformedStreamsEndTheDecoding) {
  // Each stream has a complete scalar or sequence followed by a stray comma, and each must end in
  // an error rather than hang.
  for (const char* text : {"'x',", "\"x\",", "[a],"}) {
    Config config = Preset();
    EXPECT_FALSE(DecodeConfigYaml(text, config).has_value()) << text;
  }
  Config config = Preset();
  auto result = DecodeConfigYaml("{api_url: x},", config);
  // For the flow-mapping case either outcome passes. If decoding succeeds, though, the first
  // document's value must have been applied.
  EXPECT_TRUE(!result.has_value() || config.ApiUrl == "x");
}

// ---- Decoding: values by field type ------------------------------------------

TEST(DecodeConfigYamlTest, TextFieldTakesAnyScalarsText) {
  // A text field takes the scalar's text after YAML processing. Quotes are removed, escapes are
  // resolved, trailing comments are dropped and block scalars are joined. Numbers, booleans and
  // dates stay exactly as written.
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"https://api.example/v1/", "https://api.example/v1/"},
      {"1514", "1514"},
      {"'1514'", "1514"},
      {"\"1514\"", "1514"},
      {"0x1F", "0x1F"},
      {"1.50", "1.50"},
      {"true", "true"},
      {"off", "off"},
      {"2001-12-14", "2001-12-14"},
      {"\"   \"", "   "},
      {"'null'", "null"},
      {"\"~\"", "~"},
      {"\"a\\tb\\n\"", "a\tb\n"},
      {"'it''s'", "it's"},
      {"two words  # comment", "two words"},
      {"|\n  line one\n  line two\n", "line one\nline two\n"},
      {"!!str 5", "5"},
      {"C:\\Windows\\Temp", "C:\\Windows\\Temp"},
      // Empty and null forms give the empty text.
      {"", ""},
      {"   ", ""},
      {"~", ""},
      {"null", ""},
      {"Null", ""},
      {"NULL", ""},
      {"!!null", ""},
  };
  for (const auto& c : cases) {
    Config config = Preset();
    std::string text = "api_url: " + c.value + "\n";
    auto result = DecodeConfigYaml(text, config);
    ASSERT_TRUE(result.has_value()) << text << result.error();
    // Only a plain empty scalar or a plain null form gives "". The quoted 'null' and "~" stay as
    // their literal text.
    EXPECT_EQ(config.ApiUrl, c.text) << text;
  }
}

TEST(DecodeConfigYamlTest, IntegerFieldTakesYamlNumbers) {
  // The int64_t column holds the numeric value each spelling must produce. Worked examples: 017 is
  // octal, so 1*8+7 = 15. 190:20:30 is base 60, so 190*3600 + 20*60 + 30 = 685230. -1:30 gives
  // -(60+30) = -90.
  struct Case {
    std::string value;
    int64_t number;
  } cases[] = {
      {"1514", 1514},
      {"+12", 12},
      {"-12", -12},
      {"0", 0},
      {"-0", 0},
      {"1_000_000", 1000000},
      {"0x1F", 31},
      {"0xdead_BEEF", 0xdeadbeef},
      {"-0x10", -16},
      {"0b1010", 10},
      {"-0b1_0", -2},
      {"017", 15},  // leading zero: octal
      {"0o17", 15},
      {"190:20:30", 685230},  // base 60
      {"-1:30", -90},
      {"08", 8},
      {"0019", 19},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      // Floats lose their fraction.
      {"1.9", 1},
      {"-1.9", -1},
      {".5", 0},
      {"8834.", 8834},
      {"1e3", 1000},
      {"1.5e+3", 1500},
      {"-2.5E-1", 0},
      {"6.8523015e+5", 685230},
      {"685_230.15", 685230},
      {"190:20:30.15", 685230},
      {"9.2e18", 9200000000000000000},
      {"!!int 7", 7},
      {"!!float 7.5", 7},
      // Empty and null give zero.
      {"", 0},
      {"~", 0},
      {"null", 0},
      {"NULL", 0},
  };
  // Every case writes the value under nessusport. A null or empty value resets a preset 8834 to 0
  // instead of keeping it.
  for (const auto& c : cases) {
    Config config = Preset();
    std::string text = "nessusport: " + c.value + "\n";
    auto result = DecodeConfigYaml(text, config);
    ASSERT_TRUE(result.has_value()) << text << result.error();
    EXPECT_EQ(config.NessusPort, c.number) << text;
  }
}

TEST(DecodeConfigYamlTest, IntegerFieldRefusesAnythingElse) {
  // Quoted or tagged strings are refused even when their text is a number. So are booleans, dates,
  // infinities, NaN, collections, and values just outside int64_t. For example, 0x8000000000000000
  // is 2^63, one past INT64_MAX, and 1e19 and -9.3e18 fall outside the range after conversion.
  const char* values[] = {
      "abc",
      "'8834'",
      "\"8834\"",
      "!!str 8834",
      "|\n  8834\n",
      "8834 ports",
      "1.2.3",
      "0b102",
      "0x",
      "0xG1",
      "true",
      "yes",
      "2001-12-14",
      "9223372036854775808",
      "-9223372036854775809",
      "0x8000000000000000",
      "1e19",
      "-9.3e18",
      ".inf",
      "-.Inf",
      ".nan",
      "[8834]",
      "{port: 8834}",
      "\n  - 8834\n",
  };
  for (const char* value : values) {
    // Every integer field (nessusport, log_timeout, sid) is run through the same list, so all
    // three must share one conversion rule.
    for (std::string key : {"nessusport", "log_timeout", "sid"}) {
      Config config = Preset();
      std::string text = key + ": " + value + "\n";
      EXPECT_FALSE(DecodeConfigYaml(text, config).has_value()) << text;
    }
  }
}

TEST(DecodeConfigYamlTest, BooleanFieldTakesYamlBooleans) {
  // The accepted forms are the YAML 1.1 words in three spellings each: lowercase, Capitalized and
  // UPPERCASE. An empty value, "~" and "null" all decode to false.
  const char* yes[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                       "True", "TRUE", "on",  "On",  "ON",  "!!bool true"};
  const char* no[] = {"n",     "N",   "no",  "No",  "NO", "false", "False",
                      "FALSE", "off", "Off", "OFF", "",   "~",     "null"};
  for (const char* value : yes) {
    Config config = Preset();
    // The field starts at the opposite value, so the assertion only passes if decoding actually
    // wrote it. The false cases below start Kestrow at true for the same reason.
    config.Freemium = false;
    ASSERT_TRUE(DecodeConfigYaml(std::string("freemium: ") + value, config)) << value;
    EXPECT_TRUE(config.Freemium) << value;
  }
  for (const char* value : no) {
    Config config = Preset();
    config.Kestrow = true;
    ASSERT_TRUE(DecodeConfigYaml(std::string("kestrow: ") + value, config)) << value;
    EXPECT_FALSE(config.Kestrow) << value;
  }
}

TEST(DecodeConfigYamlTest, BooleanFieldRefusesAnythingElse) {
  // Refused values include quoted and tagged text, the digits 1 and 0, mixed-case forms such as
  // tRUE and oN, other words, and collections.
  const char* values[] = {"'yes'", "\"true\"", "!!str true", "1",     "0",      "tRUE",
                          "yES",   "oN",       "enabled",    "truth", "[true]", "{a: true}"};
  for (const char* value : values) {
    Config config = Preset();
    EXPECT_FALSE(DecodeConfigYaml(std::string("kestrow: ") + value, config)) << value;
  }
}

TEST(DecodeConfigYamlTest, CollectionForATextFieldIsAnError) {
  // A sequence or mapping under a text key is an error. This holds in both flow and block form,
  // and for os as well as api_url.
  const char* texts[] = {"api_url: [a]\n", "api_url: {a: b}\n", "api_url:\n  - a\n",
                         "os:\n  key: windows\n"};
  for (const char* text : texts) {
    Config config = Preset();
    EXPECT_FALSE(DecodeConfigYaml(text, config).has_value()) << text;
  }
}

// ---- Encoding ---------------------------------------------------------------

// Texts that a YAML 1.1 or 1.2 reader would take for something else, or
// whose bare form YAML syntax would change.
// clang-format off
const std::vector<std::string> kMustQuote = {
    // null
    "", "~", "null", "Null", "NULL",
    // booleans of YAML 1.1 (a superset of those of 1.2)
    "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE", "false",
    "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
    // integers
    "0", "1514", "443", "-1", "+1", "1_000", "0b1010", "-0b1010", "017", "0o17", "0x1F",
    "0xdead_beef", "-0x1F", "0X1F", "190:20:30", "0019", "09",
    // floats
    "1.5", "-1.5", "+.5", ".5", "1.", "1e3", "1E3", "1.5e+3", "-1.5E-3", "6.8523015e+5",
    "685_230.15", "190:20:30.15", ".inf", "-.inf", "+.Inf", ".INF", ".nan", ".NaN", ".NAN",
    "1.2.3",
    // dates and timestamps
    "2001-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
    "2001-12-15T02:59:43.1Z", "2002-12-14 21:59:43.10", "2001-12-14 21:59:43", "2001-1-2 3:04:05",
    // the merge and value keys
    "<<", "=",
    // leading and trailing spaces
    " lead", "trail ", " ",
    // leading indicators
    "-", "- item", "-dash", "?q", ":c", ",c", "[a]", "]", "{a}", "}", "#c", "&a", "*a", "!t", "|l",
    ">f", "'s", "\"d", "%p", "@a", "`b", "--- x", "...",
    // text inside that starts a mapping value or a comment
    "a: b", "a #b", "a:",
    // line breaks, tabs and other control characters
    "line\nbreak", "\n", "cr\r", "tab\there", "\t", std::string("nul\0x", 5), "bell\a", "esc\x1b",
    "del\x7f", "nel\xC2\x85", "ls\xE2\x80\xA8", "ps\xE2\x80\xA9", "\xEF\xBB\xBF" "bom",
    // quotes and backslashes needing escapes once quoted
    "\"quoted\" \\ back: slash",
};

// These texts must stay unquoted. "12:60" is not base 60 because each part after a colon must be 0
// to 59. "e3" has no digits before the exponent. "a:b" and "a#b" lack the space that would make
// them a mapping value or a comment.
const std::vector<std::string> kStaysBare = {
    LUMIVAR_DEV_API_URL, LUMIVAR_DEV_LOG_HOST, "dev", "production", "/var/ossec/etc/ossec.conf",
    "https://api.example/v1/?a=b&c=d#frag", "collector.example.com", "a:b", "12:60", "a-b", "a b",
    "yes please", "nulls", "True1", "on-call", "2001-12-14x", "x2001-12-14", "a[b]", "a,b", "a{b}",
    "it's", "say \"hi\"", "C:\\Windows\\Temp\\wazuh-agent.msi", "caf\xC3\xA9", "a#b", "v1.2",
    "192.0.2.10x", "e3",
};
// clang-format on

TEST(NeedsQuotesTest, QuotesExactlyTheTextsThatWouldNotReadBackAsThemselves) {
  // Checks needsQuotes against both lists: true for every kMustQuote text and false for every
  // kStaysBare text.
  for (const auto& text : kMustQuote) EXPECT_TRUE(needsQuotes(text)) << "[" << text << "]";
  for (const auto& text : kStaysBare) EXPECT_FALSE(needsQuotes(text)) << "[" << text << "]";
}

ConfigFile RecordWithText(const std::string& text) {
  // Every text field the encoder writes gets the same text, so quoting must be applied to each
  // key, not only the first. The negative timeout shows that integers are written bare.
  ConfigFile record;
  record.ApiUrl = text;
  record.LogPort = text;
  record.LogUrl = text;
  record.LogTimeout = -42;
  record.Environment = text;
  record.WazuhConfigPath = text;
  return record;
}

// Each text goes through the encoder and back through yaml-cpp and through
// our own decoder, and must come back byte for byte, quoted when required.
TEST(EncodeConfigFileTest, TextsRoundTrip) {
  // Every text from both lists is tried, so each one must round-trip whether or not it needs
  // quotes.
  std::vector<std::string> texts = kMustQuote;
  texts.insert(texts.end(), kStaysBare.begin(), kStaysBare.end());
  for (const auto& text : texts) {
    SCOPED_TRACE("[" + text + "]");
    auto encoded = EncodeConfigFile(RecordWithText(text));
    ASSERT_TRUE(encoded.has_value());
    // Six newlines mean one line per field. A line break inside a text must therefore have been
    // escaped, not written raw.
    EXPECT_EQ(std::count(encoded->begin(), encoded->end(), '\n'), 6) << *encoded;
    // Quoted texts are checked only up to the opening quote, because their escaped form varies.
    // Bare texts must appear verbatim and end the line.
    std::string start = needsQuotes(text) ? "api_url: \"" : "api_url: " + text + "\n";
    EXPECT_TRUE(encoded->starts_with(start)) << *encoded;

    YAML::Node node = YAML::Load(*encoded);
    for (const char* key : {"api_url", "log_port", "log_url", "environment", "wazuh_config_path"}) {
      ASSERT_TRUE(node[key].IsScalar()) << key;
      EXPECT_TRUE(node[key].Scalar() == text)
          << key << " read back as [" << node[key].Scalar() << "]";
      // yaml-cpp tags quoted scalars "!" and plain scalars "?". This checks that each value was
      // written quoted exactly when needsQuotes asks for it.
      EXPECT_EQ(node[key].Tag(), needsQuotes(text) ? "!" : "?") << key;
    }
    EXPECT_EQ(node["log_timeout"].Scalar(), "-42");

    Config config;
    // The file must also decode through DecodeConfigYaml, giving back every text and the timeout
    // unchanged.
    ASSERT_TRUE(DecodeConfigYaml(*encoded, config).has_value());
    EXPECT_TRUE(config.ApiUrl == text && config.LogPort == text && config.LogUrl == text &&
                config.Environment == text && config.WazuhConfigPath == text);
    EXPECT_EQ(config.LogTimeout, -42);
  }
}

// A text left bare must not be something our own reader takes for a number
// or a boolean.
TEST(EncodeConfigFileTest, BareTextsAreNeitherNumbersNorBooleans) {
  // Each bare text is written as a value of an integer key and of a boolean key, and both must
  // fail to decode. The same config can be reused because a failed decoding leaves it as it was.
  for (const auto& text : kStaysBare) {
    Config config;
    EXPECT_FALSE(DecodeConfigYaml("nessusport: " + text + "\n", config).has_value()) << text;
    EXPECT_FALSE(DecodeConfigYaml("kestrow: " + text + "\n", config).has_value()) << text;
  }
}

TEST(EncodeConfigFileTest, EscapesInsideQuotes) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"", "\"\""},
      {"1514", "\"1514\""},
      {"say \"hi\": now", "\"say \\\"hi\\\": now\""},
      {"back\\slash ", "\"back\\\\slash \""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("\0\x01\x1b\x7f", 4), "\"\\0\\x01\\e\\x7F\""},
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", "\"\\u0085\\L\\P\""},
      {" caf\xC3\xA9", "\" caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    ConfigFile record;
    record.Environment = c.text;
    auto encoded = EncodeConfigFile(record);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_NE(encoded->find("\nenvironment: " + c.written + "\n"), std::string::npos) << *encoded;
  }
}

TEST(EncodeConfigFileTest, SixLinesInFieldOrder) {
  ConfigFile record;
  record.ApiUrl = "https://api.example/";
  record.LogPort = "1514";
  record.LogUrl = "collector.example";
  // INT64_MAX is written in full. The fields appear in the order api_url, log_port, log_url,
  // log_timeout, environment, wazuh_config_path, whatever order they are set in.
  record.LogTimeout = 9223372036854775807;
  record.Environment = "production";
  record.WazuhConfigPath = "/var/ossec/etc/ossec.conf";
  auto encoded = EncodeConfigFile(record);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded,
            "api_url: https://api.example/\n"
            "log_port: \"1514\"\n"
            "log_url: collector.example\n"
            "log_timeout: 9223372036854775807\n"
            "environment: production\n"
            "wazuh_config_path: /var/ossec/etc/ossec.conf\n");
  // A 520-character URL must stay on one line, so the encoder never wraps long plain scalars.
  std::string longUrl = "https://api.example/" + std::string(500, 'p') + "/";
  record.ApiUrl = longUrl;
  EXPECT_TRUE(EncodeConfigFile(record)->starts_with("api_url: " + longUrl + "\n"));
}

// ---- CheckYaml --------------------------------------------------------------

std::string DefaultFile(const std::string& logPort) {
  // This is the exact text CheckYaml writes for a new installation. Only log_port varies, and it
  // is always quoted because it is numeric text.
  return std::string("api_url: ") + LUMIVAR_DEV_API_URL + "\n" + "log_port: \"" + logPort + "\"\n" +
         "log_url: " + LUMIVAR_DEV_LOG_HOST + "\n" +
         "log_timeout: 5\n"
         "environment: dev\n"
         "wazuh_config_path: /var/ossec/etc/ossec.conf\n";
}

// The paths of a fresh installation inside a temporary folder.
struct InstallDir {
  // Members are initialised in declaration order, so dir must come first for folder to use it, and
  // folder before file. The folder is only named here, never created.
  TempDir dir;
  std::string folder = dir.File("opt-lumivar");
  std::string file = folder + "/ostrel.yml";
};

void UseConfig(const std::string& hostingType) {
  // The record behind GetConfig is shared by every test. Resetting it first keeps values from
  // earlier tests out of CheckYaml's defaults.
  GetConfig() = Config{};
  GetConfig().HostingType = hostingType;
  GetConfig().Environment = std::string(kDefaultEnvironment);
  GetConfig().Os = "linux";
}

mode_t Permissions(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so the result can be compared with 0700 or 0755.
  return info.st_mode & 07777;
}

TEST(CheckYamlTest, FreshHostGetsFolderAndDefaultFileWithEveryStepLogged) {
  InstallDir install;
  UseConfig("Internal");
  CaptureLog log;
  // CheckYaml creates the folder with mode 0700, then creates the default file. Each step is
  // logged at debug level, after a first line holding the hosting type.
  ASSERT_TRUE(CheckYaml(install.folder, install.file).has_value());
  EXPECT_EQ(ReadFile(install.file), DefaultFile("1514"));
  EXPECT_EQ(Permissions(install.folder), 0700u);
  const std::string& d = install.folder;
  const std::string& f = install.file;
  EXPECT_EQ(log.text(),
            "[debug] Internal\n"
            "[debug] Path does not exist: " +
                d +
                "\n"
                "[debug] Config folder " +
                d +
                " does not exist. Trying to create it.\n"
                "[debug] Created config folder " +
                d +
                "\n"
                "[debug] Path does not exist: " +
                f +
                "\n"
                "[debug] Config file " +
                f +
                " does not exist. Trying to create it.\n"
                "[debug] Created config file " +
                f +
                "\n"
                "[debug] Marshalling config.\n"
                "[debug] Writing config to file.\n"
                "[debug] Default config successfully written.\n");
}

TEST(CheckYamlTest, LogPortDependsOnTheExactHostingType) {
  struct Case {
    std::string hostingType;
    std::string logPort;
  } cases[] = {
      {"External", "443"},  {"Internal", "1514"},  {"external", "1514"},
      {"EXTERNAL", "1514"}, {"External ", "1514"}, {"", "1514"},
  };
  for (const auto& c : cases) {
    InstallDir install;
    UseConfig(c.hostingType);
    CaptureLog log;
    ASSERT_TRUE(CheckYaml(install.folder, install.file).has_value());
    EXPECT_EQ(ReadFile(install.file), DefaultFile(c.logPort)) << c.hostingType;
    // GetConfigFileRecord holds the record that was written, so its LogPort has to match the file.
    EXPECT_EQ(GetConfigFileRecord().LogPort, c.logPort);
    EXPECT_TRUE(log.text().starts_with("[debug] " + c.hostingType + "\n")) << log.text();
  }
}

TEST(CheckYamlTest, ChangesNothingInTheRunConfiguration) {
  InstallDir install;
  UseConfig("External");
  GetConfig().ApiUrl = "kept";
  // CheckYaml builds the file from its own defaults. The shared run record, including ApiUrl, must
  // come out unchanged.
  Config before = GetConfig();
  CaptureLog log;
  ASSERT_TRUE(CheckYaml(install.folder, install.file).has_value());
  EXPECT_EQ(Describe(GetConfig()), Describe(before));
}

TEST(CheckYamlTest, FolderPresentFileMissingWritesOnlyTheFile) {
  InstallDir install;
  fs::create_directory(install.folder);
  // The folder is set to 0755 first, so a later 0700 would show that CheckYaml had changed an
  // existing folder.
  fs::permissions(install.folder, fs::perms(0755));
  UseConfig("Internal");
  CaptureLog log;
  ASSERT_TRUE(CheckYaml(install.folder, install.file).has_value());
  EXPECT_EQ(ReadFile(install.file), DefaultFile("1514"));
  EXPECT_EQ(Permissions(install.folder), 0755u) << "an existing folder is left as it is";
  const std::string& f = install.file;
  EXPECT_EQ(log.text(),
            "[debug] Internal\n"
            "[debug] Path does not exist: " +
                f +
                "\n"
                "[debug] Config file " +
                f +
                " does not exist. Trying to create it.\n"
                "[debug] Created config file " +
                f +
                "\n"
                "[debug] Marshalling config.\n"
                "[debug] Writing config to file.\n"
                "[debug] Default config successfully written.\n");
}

TEST(CheckYamlTest, ExistingFileIsNeitherReadNorRewritten) {
  const char* contents[] = {"", "api_url: [not yaml\n", "environment: production\n"};
  for (const char* content : contents) {
    InstallDir install;
    install.dir.Write("opt-lumivar/ostrel.yml", content);
    // Both timestamps are set to one fixed second in the past. Any rewrite of the file would then
    // move its modification time away from that value.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, install.file.c_str(), past, 0), 0);
    UseConfig("Internal");
    CaptureLog log;
    ASSERT_TRUE(CheckYaml(install.folder, install.file).has_value()) << content;
    // Even an empty or invalid file is left byte for byte as it was, and the log holds only the
    // hosting-type line.
    EXPECT_EQ(ReadFile(install.file), content);
    struct stat info;
    ASSERT_EQ(::stat(install.file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(log.text(), "[debug] Internal\n");
  }
}

TEST(CheckYamlTest, HelperErrorsComeBackUnchanged) {
  InstallDir install;
  UseConfig("Internal");
  {
    // The folder's parent is missing: no parents are made.
    std::string folder = install.dir.File("missing/opt-lumivar");
    CaptureLog log;
    auto result = CheckYaml(folder, folder + "/ostrel.yml");
    ASSERT_FALSE(result.has_value());
    // Only one folder level is created, so a missing parent yields an error naming the operation,
    // the path and the system reason.
    EXPECT_EQ(result.error(), "mkdir " + folder + ": no such file or directory");
    EXPECT_TRUE(log.text().ends_with("[debug] Failed to create folder " + folder + "\n"));
  }
  {
    // The file is a link into a folder that does not exist: absent, but it
    // cannot be created.
    fs::create_directory(install.folder);
    // A dangling symlink counts as absent, because the existence check follows the link. Opening
    // it to create the file then fails on the missing target folder.
    fs::create_symlink(install.dir.File("gone/target.yml"), install.file);
    CaptureLog log;
    auto result = CheckYaml(install.folder, install.file);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "open " + install.file + ": no such file or directory");
    EXPECT_TRUE(log.text().ends_with("[info] Failed to create the file " + install.file + "\n"))
        << log.text();
  }
}

// ---- NewConfig --------------------------------------------------------------

ConfigPaths PathsOf(const InstallDir& install, std::string home = "") {
  ConfigPaths paths;
  paths.folder = install.folder;
  paths.file = install.file;
  if (home.empty()) home = install.dir.File("home");
  // The lambda captures home by value, so the path stays valid after PathsOf returns. Tests can
  // also swap in a lookup that fails.
  paths.homeFolder = [home]() -> Result<std::string> { return home; };
  return paths;
}

TEST(NewConfigTest, FreshHostReadsBackTheDefaultFile) {
  InstallDir install;
  // A stale ApiToken set beforehand must be gone afterward. This shows that NewConfig replaces the
  // whole record and does not merge into it.
  GetConfig().ApiToken = "from an earlier record";
  CaptureLog log;
  ASSERT_TRUE(NewConfig("Internal", PathsOf(install)).has_value());
  Config expected;
  expected.ApiUrl = LUMIVAR_DEV_API_URL;
  expected.LogPort = "1514";
  expected.LogUrl = LUMIVAR_DEV_LOG_HOST;
  expected.LogTimeout = 5;
  expected.Environment = "dev";
  expected.WazuhConfigPath = "/var/ossec/etc/ossec.conf";
  // OperatingSystem, the agent and manager binaries, NessusIp, NessusCliBin and NessusPort are not
  // in the default file. They are platform values filled in after the file is read.
  expected.OperatingSystem = "Linux";
  expected.HostingType = "Internal";
  expected.WazuhManagerBinLocation = "/var/ossec/bin/manage_agents";
  expected.WazuhAgentBin = "/var/ossec/bin/ossec-control";
  expected.Os = "linux";
  expected.NessusIp = LUMIVAR_NESSUS_IP;
  expected.NessusCliBin = "/opt/nessus_agent/sbin/nessuscli";
  expected.NessusPort = 8834;
  EXPECT_EQ(Describe(GetConfig()), Describe(expected));
  EXPECT_EQ(ReadFile(install.file), DefaultFile("1514"));
}

TEST(NewConfigTest, ExistingProductionFileIsUsedUnchanged) {
  InstallDir install;
  const std::string key(64, 'a');
  const std::string content =
      "api_url: https://api.ostrel.example/\n"
      "log_port: \"443\"\n"
      "log_url: collector.ostrel.example\n"
      "log_timeout: 10\n"
      "environment: production\n"
      "wazuh_config_path: /etc/wazuh/ossec.conf\n"
      "nessuskey: " +
      key +
      "\n"
      "nessusip: 203.0.113.5\n"
      "nessusport: 9000\n"
      "hostname: from-file\n"
      "operatingsystem: Plan9\n"
      "wazuhagentbin: /bin/false\n"
      "apitoken: from-file\n";
  install.dir.Write("opt-lumivar/ostrel.yml", content);
  CaptureLog log;
  ASSERT_TRUE(NewConfig("External", PathsOf(install)).has_value());
  const Config& c = GetConfig();
  EXPECT_EQ(c.ApiUrl, "https://api.ostrel.example/");
  EXPECT_EQ(c.LogPort, "443");
  EXPECT_EQ(c.LogUrl, "collector.ostrel.example");
  EXPECT_EQ(c.LogTimeout, 10);
  EXPECT_EQ(c.Environment, "production");
  EXPECT_EQ(c.WazuhConfigPath, "/etc/wazuh/ossec.conf");
  EXPECT_EQ(c.NessusKey, key);
  EXPECT_EQ(c.NessusIp, "203.0.113.5");
  EXPECT_EQ(c.NessusPort, 9000);
  EXPECT_EQ(c.Hostname, "from-file");
  // The values the file supplies are kept, including ApiToken. OperatingSystem and WazuhAgentBin,
  // however, are overwritten below by the platform values.
  EXPECT_EQ(c.ApiToken, "from-file");  // the caller overwrites it later
  // The platform values win over the file.
  EXPECT_EQ(c.OperatingSystem, "Linux");
  EXPECT_EQ(c.WazuhAgentBin, "/var/ossec/bin/ossec-control");
  EXPECT_EQ(ReadFile(install.file), content);
}

TEST(NewConfigTest, EndpointChecksAndFileErrors) {
  struct Case {
    std::string content;
    std::string error;  // empty: success
  } cases[] = {
      {"", "Missing API Url"},
      {"# nothing here\n", "Missing API Url"},
      {"api_url:\nlog_url: collector\n", "Missing API Url"},
      {"api_url: ~\nlog_url: collector\n", "Missing API Url"},
      {"api_url:\nlog_url:\n", "Missing API Url"},
      {"api_url: https://a/\n", "Missing Log Url"},
      {"api_url: https://a/\nlog_url: null\n", "Missing Log Url"},
      {"api_url: https://a/\nlog_url: c\n", ""},
      // Quoted spaces are present; unquoted ones are null.
      {"api_url: \"  \"\nlog_url: ' '\n", ""},
      {"api_url: \"  \"\nlog_url:    \n", "Missing Log Url"},
      {"API_URL: https://a/\nLOG_URL: c\n", "Missing API Url"},
      {"OS: windows\napi_url: a\nlog_url: c\n", ""},
      {"os: Windows\napi_url: a\nlog_url: c\n", ""},
  };
  for (const auto& c : cases) {
    InstallDir install;
    install.dir.Write("opt-lumivar/ostrel.yml", c.content);
    CaptureLog log;
    auto result = NewConfig("Internal", PathsOf(install));
    EXPECT_EQ(ErrorOf(result), c.error) << c.content;
    // Whatever happened, the platform values were stored.
    EXPECT_EQ(GetConfig().OperatingSystem, "Linux") << c.content;
  }
}

TEST(NewConfigTest, EmptyFileLeavesFileFieldsEmptyButTheEnvironment) {
  InstallDir install;
  install.dir.Write("opt-lumivar/ostrel.yml", "");
  CaptureLog log;
  EXPECT_EQ(ErrorOf(NewConfig("Internal", PathsOf(install))), "Missing API Url");
  const Config& c = GetConfig();
  EXPECT_EQ(c.ApiUrl, "");
  EXPECT_EQ(c.LogPort, "");
  EXPECT_EQ(c.LogUrl, "");
  // With an empty file, the file fields decode to nothing and stay zero or empty. Environment,
  // NessusIp and NessusPort still hold the values set before the file was read.
  EXPECT_EQ(c.LogTimeout, 0);
  EXPECT_EQ(c.WazuhConfigPath, "");
  EXPECT_EQ(c.Environment, "dev");
  EXPECT_EQ(c.NessusIp, LUMIVAR_NESSUS_IP);
  EXPECT_EQ(c.NessusPort, 8834);
}

TEST(NewConfigTest, DecodingAndReadErrorsComeBackUnchanged) {
  {
    InstallDir install;
    install.dir.Write("opt-lumivar/ostrel.yml", "api_url: a\nlog_url: b\nnessusport: abc\n");
    CaptureLog log;
    auto result = NewConfig("Internal", PathsOf(install));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("yaml: ")) << result.error();
    // On a decode error NewConfig stops before storing the platform values. The new record still
    // has its hosting type, so it is already installed.
    EXPECT_EQ(GetConfig().OperatingSystem, "") << "stops before the platform values";
    EXPECT_EQ(GetConfig().HostingType, "Internal") << "the new record stays installed";
  }
  {
    // A folder where the file should be counts as present, then fails to read.
    InstallDir install;
    // The file path is a folder, so it exists for CheckYaml, which writes nothing. Reading it then
    // fails with the "is a directory" error.
    fs::create_directories(install.file);
    CaptureLog log;
    auto result = NewConfig("Internal", PathsOf(install));
    EXPECT_EQ(ErrorOf(result), "read " + install.file + ": is a directory");
  }
  {
    InstallDir install;
    std::string folder = install.dir.File("no/such/folder");
    ConfigPaths paths = PathsOf(install);
    paths.folder = folder;
    paths.file = folder + "/ostrel.yml";
    CaptureLog log;
    auto result = NewConfig("External", paths);
    // A CheckYaml error is returned as is. HostingType, Os, Environment and NessusPort were
    // already set in the record before CheckYaml ran.
    EXPECT_EQ(ErrorOf(result), "mkdir " + folder + ": no such file or directory");
    EXPECT_EQ(GetConfig().HostingType, "External");
    EXPECT_EQ(GetConfig().Os, "linux");
    EXPECT_EQ(GetConfig().Environment, "dev");
    EXPECT_EQ(GetConfig().NessusPort, 8834);
  }
}

TEST(NewConfigTest, WindowsKeyInTheLinuxFileReadsTheWindowsFileToo) {
  InstallDir install;
  install.dir.Write("opt-lumivar/ostrel.yml", "api_url: a\nlog_url: b\nos: windows\n");
  std::string home = install.dir.File("home");
  CaptureLog log;
  auto result = NewConfig("Internal", PathsOf(install, home));
  // The Windows path is the home folder joined with backslashes, even on this platform. Its
  // absence is an error, and no Windows values are stored.
  EXPECT_EQ(ErrorOf(result), "open " + home + "\\.lumivar\\ostrel.yml: no such file or directory");
  EXPECT_EQ(GetConfig().OperatingSystem, "Linux");
  EXPECT_EQ(GetConfig().NessusCliBin, "/opt/nessus_agent/sbin/nessuscli");
  EXPECT_EQ(GetConfig().InstallerLocation, "");
}

TEST(NewConfigTest, WindowsFileIsDecodedThenWindowsValuesStored) {
  InstallDir install;
  install.dir.Write("opt-lumivar/ostrel.yml", "api_url: a\nlog_url: b\nos: windows\n");
  std::string home = install.dir.File("home");
  // The Windows path separators are ordinary characters of one file name here.
  install.dir.Write("home\\.lumivar\\ostrel.yml",
                    "log_url: windows-collector\ndistro: Debian\noperatingsystem: Linux\n");
  CaptureLog log;
  ASSERT_TRUE(NewConfig("Internal", PathsOf(install, home)).has_value());
  const Config& c = GetConfig();
  EXPECT_EQ(c.LogUrl, "windows-collector");
  EXPECT_EQ(c.OperatingSystem, "Windows");
  EXPECT_EQ(c.Distro, "Windows");
  EXPECT_EQ(c.InstallerLocation, "C:\\Windows\\Temp\\wazuh-agent.msi");
  EXPECT_EQ(c.WazuhManageAgentsExe, "C:\\Program Files (x86)\\ossec-agent\\manage_agents.exe");
  EXPECT_EQ(c.RestartOssecCmd,
            "C:\\Program Files (x86)\\ossec-agent\\active-response\\bin\\restart-ossec.cmd");
  EXPECT_EQ(c.NessusInstallerLocation, "C:\\Windows\\Temp\\scan-agent.msi");
  EXPECT_EQ(c.NessusCliExe, "C:\\Program Files\\Tenable\\Nessus Agent\\nessuscli.exe");
  EXPECT_TRUE(c.WazuhDownload.starts_with("https://")) << c.WazuhDownload;
  EXPECT_TRUE(c.WazuhDownload.ends_with(".example/3.x/windows/wazuh-agent-3.11.4-1.msi"))
      << c.WazuhDownload;
  EXPECT_TRUE(c.NessusDownload.starts_with("https://")) << c.NessusDownload;
  EXPECT_TRUE(c.NessusDownload.ends_with(".example/win/NessusAgent-7.5.1-x64.msi"))
      << c.NessusDownload;
  // The Linux values stay as well.
  EXPECT_EQ(c.WazuhAgentBin, "/var/ossec/bin/ossec-control");
}

TEST(NewConfigTest, HomeLookupErrorComesBackUnchanged) {
  InstallDir install;
  install.dir.Write("opt-lumivar/ostrel.yml", "api_url: a\nlog_url: b\nos: windows\n");
  ConfigPaths paths = PathsOf(install);
  // The home lookup's error text is passed through unchanged, with no prefix added.
  paths.homeFolder = []() -> Result<std::string> { return Err("user: unknown userid 4242"); };
  CaptureLog log;
  EXPECT_EQ(ErrorOf(NewConfig("Internal", paths)), "user: unknown userid 4242");
}

TEST(NewConfigTest, WritesNoLogLineOfItsOwn) {
  InstallDir install;
  install.dir.Write("opt-lumivar/ostrel.yml", "api_url: a\n");
  CaptureLog log;
  EXPECT_FALSE(NewConfig("Internal", PathsOf(install)).has_value());
  // The only log line comes from CheckYaml, which logs the hosting type and finds the file
  // present. NewConfig adds nothing, even when it fails on the missing log URL.
  EXPECT_EQ(log.text(), "[debug] Internal\n");
}

TEST(CurrentUserHomeTest, IsAnExistingAbsoluteFolder) {
  // This uses the real account running the tests, so the test depends on that account having a
  // home folder.
  auto home = currentUserHome();
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_TRUE(home->starts_with("/")) << *home;
  EXPECT_TRUE(fs::is_directory(*home)) << *home;
  // windowsConfigFilePath only joins text with backslashes. It does not check or convert the input
  // path.
  EXPECT_EQ(windowsConfigFilePath("/home/op"), "/home/op\\.lumivar\\ostrel.yml");
}

}  // namespace
}  // namespace lumivar
