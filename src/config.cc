/*
 * Builds the process-wide run configuration from built-in defaults and a YAML installer file, and
 * writes a default file when none exists. NewConfig resets the shared Config record and calls
 * CheckYaml, which makes sure the folder and file exist and encodes a fresh ConfigFile record only
 * when the file is new. NewConfig then decodes that file over the record and adds Linux paths;
 * when the file sets the platform key to Windows, it reads a second file under the user's home and
 * adds Windows paths. Decoding reads numbers and booleans by YAML 1.1 and 1.2 plain-scalar forms,
 * and encoding double-quotes any text those forms or YAML syntax would misread. Both records live
 * in function-local statics, so the getters return whatever the last NewConfig or CheckYaml call
 * installed.
 */
#include "config.h"

#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <variant>
#include <vector>

#include "file.h"
#include "logging.h"

namespace lumivar {

namespace {

// ---- Built-in values --------------------------------------------------------

constexpr std::string_view kLinuxOs = "linux";
constexpr std::string_view kWindowsOs = "windows";
constexpr int64_t kDefaultNessusPort = 8834;

// Compared exactly and case-sensitively in CheckYaml; any other hosting type, including an empty
// one, gets the internal log port.
constexpr std::string_view kExternalHostingType = "External";
constexpr std::string_view kExternalLogPort = "443";
constexpr std::string_view kInternalLogPort = "1514";
// Written as log_timeout only into a newly created installer file.
constexpr int64_t kDefaultLogTimeout = 5;
constexpr std::string_view kDefaultWazuhConfigPath = "/var/ossec/etc/ossec.conf";

// Appended to the home folder as is: the Windows branch builds a Windows path.
constexpr std::string_view kWindowsConfigSuffix = "\\.lumivar\\ostrel.yml";

// Runs after the installer file is decoded, so these four fields replace whatever the file gave.
// It runs even when the Windows branch follows, which then overwrites OperatingSystem but leaves
// the Linux binary paths set.
void storeLinuxValues(Config& config) {
  config.OperatingSystem = "Linux";
  config.WazuhManagerBinLocation = "/var/ossec/bin/manage_agents";
  config.WazuhAgentBin = "/var/ossec/bin/ossec-control";
  config.NessusCliBin = "/opt/nessus_agent/sbin/nessuscli";
}

// Also replaces any Distro value read from either file, because it runs after both reads.
void storeWindowsValues(Config& config) {
  config.InstallerLocation = "C:\\Windows\\Temp\\wazuh-agent.msi";
  config.WazuhDownload = "https://packages.wazuh.example/3.x/windows/wazuh-agent-3.11.4-1.msi";
  config.OperatingSystem = "Windows";
  config.WazuhManageAgentsExe = "C:\\Program Files (x86)\\ossec-agent\\manage_agents.exe";
  config.RestartOssecCmd =
      "C:\\Program Files (x86)\\ossec-agent\\active-response\\bin\\restart-ossec.cmd";
  config.Distro = "Windows";
  config.NessusDownload = "https://repo.ostrel.example/win/NessusAgent-7.5.1-x64.msi";
  config.NessusInstallerLocation = "C:\\Windows\\Temp\\scan-agent.msi";
  config.NessusCliExe = "C:\\Program Files\\Tenable\\Nessus Agent\\nessuscli.exe";
}

// ---- Process-wide records ---------------------------------------------------

std::unique_ptr<Config>& configSlot() {
  // NewConfig assigns a new Config here, which destroys the old one; a reference taken from
  // GetConfig before that call no longer refers to a live record.
  static std::unique_ptr<Config> slot = std::make_unique<Config>();
  return slot;
}

// CheckYaml replaces this record on every call, with the same effect on earlier references from
// GetConfigFileRecord.
std::unique_ptr<ConfigFile>& configFileSlot() {
  static std::unique_ptr<ConfigFile> slot = std::make_unique<ConfigFile>();
  return slot;
}

// ---- YAML scalar forms --------------------------------------------------------
// Plain scalars that a YAML 1.1 or 1.2 reader resolves to something other
// than text. Reading is lenient in what counts as a number; writing quotes
// anything that any of these forms matches.

// Compiled on first use, so that runs which never read YAML do not pay for them.
const std::regex& NullForm() {
  // Used through matches, which needs the whole text to fit, so "nullx" is not null.
  static const std::regex form("~|null|Null|NULL");
  return form;
}
const std::regex& TrueForm() {
  static const std::regex form("y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  return form;
}
const std::regex& FalseForm() {
  static const std::regex form("n|N|no|No|NO|false|False|FALSE|off|Off|OFF");
  return form;
}
// Examples that fit: "0x1F", "0o17", "017" (octal in YAML 1.1), "1_000", and "1:30" (base 60). A
// lone "0" fits the octal branch with no further digits.
const std::regex& IntForm() {
  static const std::regex form(
      "[-+]?(0b[01_]+|0o[0-7_]+|0x[0-9a-fA-F_]+|0[0-7_]*|[1-9][0-9_]*(:[0-5]?[0-9])*)");
  return form;
}
// "1e5" fits only the 1.2 core branch, so the decoder reads it as a float, not as an integer.
const std::regex& FloatForm() {
  static const std::regex form(
      "[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+]?[0-9]+)?"       // 1.1 decimal
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"             // 1.1 base 60
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"  // 1.2 core
      "|[-+]?\\.(inf|Inf|INF)|[-+]?\\.(nan|NaN|NAN)");
  return form;
}
const std::regex& TimestampForm() {
  static const std::regex form(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?");
  return form;
}
// Prefixes in capitals that some readers also take for integers.
const std::regex& LooseIntForm() {
  // Only the encoder uses this form: "0X1F" gets quoted on writing, but decodeInteger refuses it
  // because IntForm accepts only lowercase prefixes.
  static const std::regex form("[-+]?0[xXbBoO][0-9a-fA-F_]+");
  return form;
}
// The merge key and the value key of YAML 1.1.
const std::regex& SpecialKeyForm() {
  static const std::regex form("<<|=");
  return form;
}

// Needs the entire text to match; a match inside the text is not enough.
bool matches(std::string_view text, const std::regex& form) {
  return std::regex_match(text.begin(), text.end(), form);
}

// isUntypedOr compares against this tag; quoted scalars carry a different tag, so they never pass
// as typed values.
constexpr std::string_view kPlainTag = "?";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// ---- Numbers ----------------------------------------------------------------

constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
// 2^63 is the magnitude of INT64_MIN, one above INT64_MAX. So "-9223372036854775808" is accepted,
// while "9223372036854775808" is refused.
constexpr uint64_t kMaxNegative = kMaxPositive + 1;
constexpr int kSexagesimalBase = 60;

std::string withoutUnderscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// 99 is above every base used (at most 16), so accumulate rejects any character that is not a
// digit.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Accumulates digits of base into value; false on a bad digit or overflow.
bool accumulate(std::string_view digits, int base, uint64_t& value) {
  if (digits.empty()) return false;
  for (char c : digits) {
    int d = digitValue(c);
    if (d >= base) return false;
    if (__builtin_mul_overflow(value, static_cast<uint64_t>(base), &value)) return false;
    if (__builtin_add_overflow(value, static_cast<uint64_t>(d), &value)) return false;
  }
  return true;
}

// Magnitude of an unsigned integer form (binary, octal, hex, decimal, base 60).
bool integerMagnitude(std::string_view body, uint64_t& value) {
  value = 0;
  if (body.starts_with("0b")) return accumulate(body.substr(2), 2, value);
  if (body.starts_with("0x")) return accumulate(body.substr(2), 16, value);
  if (body.starts_with("0o")) return accumulate(body.substr(2), 8, value);
  if (body.find(':') != std::string_view::npos) {
    size_t start = 0;
    for (;;) {
      size_t colon = body.find(':', start);
      uint64_t part = 0;
      if (!accumulate(body.substr(start, colon - start), 10, part)) return false;
      // The first part is not scaled; each later part shifts the running total by one base-60
      // place.
      if (start > 0 && __builtin_mul_overflow(value, uint64_t{kSexagesimalBase}, &value)) {
        return false;
      }
      if (__builtin_add_overflow(value, part, &value)) return false;
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  }
  if (body.size() > 1 && body[0] == '0') return accumulate(body.substr(1), 8, value);
  return accumulate(body, 10, value);
}

std::optional<int64_t> parseIntegerForm(std::string_view text) {
  std::string body = withoutUnderscores(text);
  bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.erase(0, 1);
  uint64_t magnitude = 0;
  if (!integerMagnitude(body, magnitude)) return std::nullopt;
  if (magnitude > (negative ? kMaxNegative : kMaxPositive)) return std::nullopt;
  // The unsigned subtraction wraps, so a magnitude of 2^63 becomes INT64_MIN once cast.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// Each base-60 part is parsed by a recursive call that sees no sign. For example, "-1:30.5" gives
// 1*60+30.5=90.5, then -90.5.
std::optional<double> parseFloatText(std::string_view text) {
  std::string body = withoutUnderscores(text);
  size_t colon = body.find(':');
  if (colon != std::string::npos) {
    // Base 60: every part but the last is whole; the last may carry a fraction.
    double sign = body[0] == '-' ? -1.0 : 1.0;
    if (body[0] == '-' || body[0] == '+') body.erase(0, 1);
    double value = 0;
    size_t start = 0;
    for (;;) {
      colon = body.find(':', start);
      auto part = parseFloatText(body.substr(start, colon - start));
      if (!part) return std::nullopt;
      value = value * kSexagesimalBase + *part;
      if (colon == std::string::npos) return sign * value;
      start = colon + 1;
    }
  }
  std::string lower = body;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Text that reaches here already fits FloatForm, so this suffix comes only from the infinity
  // branch. The sign is read from the first character: "-.inf" gives negative infinity, and
  // "+.inf" positive.
  if (lower.ends_with(".inf")) return lower[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (lower.ends_with(".nan")) return std::nan("");
  // Without this check, strtod on empty text would stop at the start, pass the end check below and
  // return 0.
  if (body.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(body.c_str(), &end);
  // Any character strtod did not consume makes the text no number.
  if (end != body.c_str() + body.size()) return std::nullopt;
  return value;  // overflow gives an infinity, refused by the caller
}

// A float's whole part, if it lies within the 64-bit signed range.
std::optional<int64_t> truncateFloat(double value) {
  // 2^63 is exact as a double. INT64_MAX is 2^63-1, so a whole part of 2^63 or more is refused,
  // while -2^63 is kept.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(value)) return std::nullopt;
  // Truncates toward zero: 2.9 gives 2 and -2.7 gives -2.
  double whole = std::trunc(value);
  if (whole < -kLimit || whole >= kLimit) return std::nullopt;
  return static_cast<int64_t>(whole);
}

// A YAML number as a 64-bit integer, a float losing its fraction; no value
// when text is no number or lies outside the range.
std::optional<int64_t> parseYamlInteger(std::string_view text) {
  // Integer forms take exact integer arithmetic first. Other cases go through doubles: "09" fits
  // no IntForm branch, so it reads through the float path as 9; "1.9" gives 1 and "1e3" gives
  // 1000.
  if (matches(text, IntForm())) return parseIntegerForm(text);
  if (!matches(text, FloatForm())) return std::nullopt;
  auto value = parseFloatText(text);
  if (!value) return std::nullopt;
  return truncateFloat(*value);
}

// ---- Decoding ---------------------------------------------------------------

using Member = std::variant<std::string Config::*, int64_t Config::*, bool Config::*>;

struct Field {
  std::string_view key;
  Member member;
};

// Keys match exactly and case-sensitively, so "API_URL" is ignored; lookup is a linear scan in
// this order.
const std::array<Field, 30> kFields = {{
    {"api_url", &Config::ApiUrl},
    {"log_port", &Config::LogPort},
    {"log_url", &Config::LogUrl},
    {"log_timeout", &Config::LogTimeout},
    {"environment", &Config::Environment},
    {"wazuh_config_path", &Config::WazuhConfigPath},
    {"apitoken", &Config::ApiToken},
    {"operatingsystem", &Config::OperatingSystem},
    {"hostingtype", &Config::HostingType},
    {"kestrow", &Config::Kestrow},
    {"friendlyname", &Config::FriendlyName},
    {"distro", &Config::Distro},
    {"hardwareid", &Config::HardwareId},
    {"hostname", &Config::Hostname},
    {"wazuhmanagerbinlocation", &Config::WazuhManagerBinLocation},
    {"wazuhagentbin", &Config::WazuhAgentBin},
    {"sid", &Config::Sid},
    {"os", &Config::Os},
    {"freemium", &Config::Freemium},
    {"installerlocation", &Config::InstallerLocation},
    {"wazuhdownload", &Config::WazuhDownload},
    {"wazuhmanageagentsexe", &Config::WazuhManageAgentsExe},
    {"restartosseccmd", &Config::RestartOssecCmd},
    {"nessusinstallerlocation", &Config::NessusInstallerLocation},
    {"nessusdownload", &Config::NessusDownload},
    {"nessuskey", &Config::NessusKey},
    {"nessusip", &Config::NessusIp},
    {"nessuscliexe", &Config::NessusCliExe},
    {"nessusclibin", &Config::NessusCliBin},
    {"nessusport", &Config::NessusPort},
}};

// Null for an unknown key, which decodeMapping skips.
const Field* findField(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// yaml-cpp's own null node and a scalar explicitly tagged null both count; every decoder then
// resets its field to the empty value.
bool isNull(const YAML::Node& node) {
  return node.IsNull() || (node.IsScalar() && node.Tag() == kNullTag);
}

// A scalar that may be read as a typed value: plain, or tagged with one of
// the given types. Quoted and block scalars are text and never qualify.
bool isUntypedOr(const YAML::Node& node, std::string_view tag1, std::string_view tag2 = {}) {
  // An empty tag2 turns the second comparison off.
  const std::string& tag = node.Tag();
  return tag == kPlainTag || tag == tag1 || (!tag2.empty() && tag == tag2);
}

// Any scalar is kept as written, whatever its tag, so "8834" or a quoted "yes" stays text.
Result<> decodeText(const YAML::Node& node, std::string_view key, std::string& out) {
  if (isNull(node)) {
    out.clear();
  } else if (node.IsScalar()) {
    out = node.Scalar();
  } else {
    return Err(Sprintf("yaml: cannot decode a collection into %s", key));
  }
  return {};
}

// A float-tagged value loses its fraction, so "!!float 2.5" gives 2. A quoted "5" is refused as a
// non-number.
Result<> decodeInteger(const YAML::Node& node, std::string_view key, int64_t& out) {
  if (isNull(node)) {
    out = 0;
    return {};
  }
  if (!node.IsScalar() || !isUntypedOr(node, kIntTag, kFloatTag)) {
    return Err(Sprintf("yaml: cannot decode a non-number into %s", key));
  }
  auto value = parseYamlInteger(node.Scalar());
  if (!value) {
    return Err(Sprintf("yaml: cannot decode `%s` into %s as a 64-bit integer", node.Scalar(), key));
  }
  out = *value;
  return {};
}

// A bool-tagged scalar must still fit one of the forms, so "!!bool maybe" is refused, and so is a
// quoted "yes".
Result<> decodeBoolean(const YAML::Node& node, std::string_view key, bool& out) {
  if (isNull(node)) {
    out = false;
    return {};
  }
  if (node.IsScalar() && isUntypedOr(node, kBoolTag)) {
    if (matches(node.Scalar(), TrueForm())) {
      out = true;
      return {};
    }
    if (matches(node.Scalar(), FalseForm())) {
      out = false;
      return {};
    }
  }
  return Err(Sprintf("yaml: cannot decode a non-boolean into %s", key));
}

// std::visit picks the decoder by the member's type; the three branches cover the variant's three
// alternatives.
Result<> decodeField(const Field& field, const YAML::Node& value, Config& config) {
  return std::visit(
      [&](auto member) -> Result<> {
        auto& target = config.*member;
        using T = std::remove_reference_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return decodeText(value, field.key, target);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return decodeInteger(value, field.key, target);
        } else {
          return decodeBoolean(value, field.key, target);
        }
      },
      field.member);
}

// Skips non-scalar keys and keys not in the table. The first value that fails stops the walk,
// leaving earlier fields already written into the caller's copy.
Result<> decodeMapping(const YAML::Node& mapping, Config& config) {
  for (const auto& entry : mapping) {
    if (!entry.first.IsScalar()) continue;  // no field has a non-text key
    const Field* field = findField(entry.first.Scalar());
    if (field == nullptr) continue;
    if (auto r = decodeField(*field, entry.second, config); !r) return r;
  }
  return {};
}

// Only the first document is read; anything after it is ignored. (yaml-cpp's
// LoadAll never returns on some malformed streams, such as a top-level
// quoted scalar followed by a comma, so the stream is not read to its end.)
Result<YAML::Node> loadFirstDocument(std::string_view text) {
  try {
    // YAML::Load throws on a parse error; the message is returned with a "yaml: " prefix.
    return YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Err(std::string("yaml: ") + e.what());
  }
}

// ---- Encoding ---------------------------------------------------------------

// Characters that give a plain scalar another meaning when they come first.
constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

// YAML's line breaks and byte order mark outside ASCII, with their escapes.
struct Special {
  std::string_view bytes;
  std::string_view escape;
};
// Any of these sequences forces quoting in alteredBySyntax; doubleQuoted then writes the paired
// escape in its place.
constexpr std::array<Special, 4> kSpecials = {{
    {"\xC2\x85", "\\u0085"},  // not \N, which some readers take as one raw byte
    {"\xE2\x80\xA8", "\\L"},
    {"\xE2\x80\xA9", "\\P"},
    {"\xEF\xBB\xBF", "\\uFEFF"},
}};

// Covers the C0 controls and DEL; tab and newline count too, so either one forces quoting.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Examples that need quotes: "yes", "~", "1_000", "0X1F", "2001-12-14", "<<".
bool resolvesToNonText(std::string_view text) {
  return matches(text, NullForm()) || matches(text, TrueForm()) || matches(text, FalseForm()) ||
         matches(text, IntForm()) || matches(text, LooseIntForm()) || matches(text, FloatForm()) ||
         matches(text, TimestampForm()) || matches(text, SpecialKeyForm());
}

// Needs non-empty text because it reads front and back; needsQuotes rules out empty text first.
// Examples: "-a", " a", "x:", "a: b", "a #b".
bool alteredBySyntax(std::string_view text) {
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return true;
  if (text.starts_with("...")) return true;  // document end marker
  if (text.find(": ") != std::string_view::npos) return true;
  if (text.find(" #") != std::string_view::npos) return true;
  for (char c : text) {
    if (isControl(static_cast<unsigned char>(c))) return true;
  }
  for (const Special& special : kSpecials) {
    if (text.find(special.bytes) != std::string_view::npos) return true;
  }
  return false;
}

// Bytes without a short escape get two uppercase hex digits, so 0x1F gives "\x1F". isControl
// passes nothing above 0x7F, so two digits suffice.
std::string controlEscape(unsigned char c) {
  switch (c) {
    case 0x00:
      return "\\0";
    case 0x07:
      return "\\a";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0B:
      return "\\v";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    case 0x1B:
      return "\\e";
    default:
      break;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
}

// Other bytes above ASCII are copied raw.
std::string doubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const Special* special = nullptr;
    for (const Special& s : kSpecials) {
      if (text.substr(i).starts_with(s.bytes)) special = &s;
    }
    if (special != nullptr) {
      out += special->escape;
      // Skips the rest of the multi-byte sequence; the loop's ++i moves past its last byte.
      i += special->bytes.size() - 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isControl(c)) {
      out += controlEscape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string textValue(std::string_view text) {
  return needsQuotes(text) ? doubleQuoted(text) : std::string(text);
}

// Writes the key bare; every caller passes a fixed literal key.
std::string line(std::string_view key, std::string_view value) {
  return std::string(key) + ": " + std::string(value) + "\n";
}

}  // namespace

// ---- Public operations ------------------------------------------------------

Config& GetConfig() { return *configSlot(); }

const ConfigFile& GetConfigFileRecord() { return *configFileSlot(); }

// Empty text is quoted as "" so that it reads back as empty text, not as null.
bool needsQuotes(std::string_view text) {
  if (text.empty()) return true;
  return resolvesToNonText(text) || alteredBySyntax(text);
}

// Lines come in a fixed order. LogTimeout goes out as a bare decimal, and nothing here returns an
// error.
Result<std::string> EncodeConfigFile(const ConfigFile& record) {
  std::string out;
  out += line("api_url", textValue(record.ApiUrl));
  out += line("log_port", textValue(record.LogPort));
  out += line("log_url", textValue(record.LogUrl));
  out += line("log_timeout", std::to_string(record.LogTimeout));
  out += line("environment", textValue(record.Environment));
  out += line("wazuh_config_path", textValue(record.WazuhConfigPath));
  return out;
}

// Only the first YAML document is decoded.
Result<> DecodeConfigYaml(std::string_view text, Config& config) {
  auto document = loadFirstDocument(text);
  if (!document) return Err(document.error());
  const YAML::Node& top = *document;
  // Empty or null input succeeds and leaves config untouched.
  if (!top.IsDefined() || isNull(top)) return {};  // empty, only comments, or null
  if (!top.IsMap()) return Err("yaml: the top level is not a mapping");
  // Decode into a copy so that a bad value leaves the record as it was.
  Config decoded = config;
  if (auto r = decodeMapping(top, decoded); !r) return r;
  config = std::move(decoded);
  return {};
}

Result<> CheckYaml() { return CheckYaml(std::string(kConfigFolder), std::string(kConfigFilePath)); }

Result<> CheckYaml(const std::string& folder, const std::string& file) {
  // The record is rebuilt on every call, so GetConfigFileRecord reflects this call even when the
  // file already exists.
  configFileSlot() = std::make_unique<ConfigFile>();
  ConfigFile& record = *configFileSlot();
  const Config& config = GetConfig();
  record.Environment = config.Environment;
  Debugf("%s", config.HostingType);
  // Reads HostingType from the global Config, so NewConfig sets it before calling here. A call
  // made before any NewConfig sees an empty hosting type and gets the internal port.
  record.LogPort = config.HostingType == kExternalHostingType ? kExternalLogPort : kInternalLogPort;
  record.ApiUrl = LUMIVAR_DEV_API_URL;
  record.LogUrl = LUMIVAR_DEV_LOG_HOST;
  record.LogTimeout = kDefaultLogTimeout;
  record.WazuhConfigPath = kDefaultWazuhConfigPath;

  // Makes sure the folder exists before checking for the file, so a new file has a folder to go
  // in.
  if (!fileExists(folder)) {
    Debugf("Config folder %s does not exist. Trying to create it.", folder);
    if (auto r = createFolder(folder); !r) return r;
    Debugf("Created config folder %s", folder);
  }
  // A file already in place wins over the defaults: never read or rewrite it.
  if (fileExists(file)) return {};

  Debugf("Config file %s does not exist. Trying to create it.", file);
  if (auto r = createFile(file); !r) return r;
  Debugf("Created config file %s", file);
  Debugf("Marshalling config.");
  auto text = EncodeConfigFile(record);
  if (!text) return Err(text.error());
  Debugf("Writing config to file.");
  if (auto r = writeFile(file, *text); !r) return r;
  Debugf("Default config successfully written.");
  return {};
}

// Starts with a 1024-byte buffer and doubles it on ERANGE: 1024, 2048, and so on up to 1048576. At
// that size, ERANGE falls through to the error below.
Result<std::string> currentUserHome() {
  constexpr size_t kInitialBuffer = 1024;
  constexpr size_t kMaxBuffer = 1 << 20;
  uid_t uid = ::getuid();
  std::vector<char> buffer(kInitialBuffer);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return Err(Sprintf("user: lookup userid %s: %s", uid, errorText(rc)));
    // A zero return with no entry means the user id is not in the database.
    if (found == nullptr) return Err(Sprintf("user: unknown userid %s", uid));
    return std::string(entry.pw_dir);
  }
}

// Plain concatenation; the suffix begins with a backslash, so home is expected without a trailing
// separator.
std::string windowsConfigFilePath(const std::string& home) {
  return home + std::string(kWindowsConfigSuffix);
}

// Uses the fixed folder and file paths and the current user's home.
Result<> NewConfig(const std::string& hostingType) { return NewConfig(hostingType, ConfigPaths{}); }

namespace {

// Any read failure, including a missing file, becomes this call's error.
Result<> readInto(const std::string& path, Config& config) {
  auto text = readWholeFile(path);
  if (!text) return Err(text.error());
  return DecodeConfigYaml(*text, config);
}

}  // namespace

Result<> NewConfig(const std::string& hostingType, const ConfigPaths& paths) {
  // Each call starts from a fresh record, so nothing from an earlier run carries over.
  configSlot() = std::make_unique<Config>();
  Config& config = GetConfig();
  // Defaults are set before the file is read so file values override them. HostingType must be in
  // place before CheckYaml, which reads it.
  config.HostingType = hostingType;
  config.Os = kLinuxOs;
  config.Environment = kDefaultEnvironment;
  config.NessusIp = LUMIVAR_NESSUS_IP;
  config.NessusPort = kDefaultNessusPort;

  // Once this succeeds the installer file exists, either as it was or with fresh defaults, so the
  // read below can find it.
  if (auto r = CheckYaml(paths.folder, paths.file); !r) return r;

  // Os is always "linux" here, so the Linux file is always read.
  if (auto r = readInto(paths.file, config); !r) return r;
  storeLinuxValues(config);

  // The file may have switched the platform key.
  if (config.Os == kWindowsOs) {
    // A set homeFolder function replaces the user-database lookup; an empty one falls back to
    // currentUserHome.
    auto home = paths.homeFolder ? paths.homeFolder() : currentUserHome();
    if (!home) return Err(home.error());
    // The Windows file is decoded over the record the Linux file already filled, so keys it omits
    // keep their Linux-file values.
    if (auto r = readInto(windowsConfigFilePath(*home), config); !r) return r;
    storeWindowsValues(config);
  }

  // Checked after both files, so a value from either satisfies it. Config itself gets no default
  // endpoints, so the values must come from a file.
  if (config.ApiUrl.empty()) return Err("Missing API Url");
  if (config.LogUrl.empty()) return Err("Missing Log Url");
  return {};
}

}  // namespace lumivar
