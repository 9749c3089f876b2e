/*
 * Reads system files and runs the agent tools the setup steps need. Files are read through
 * ReadChunks, whose descriptor is closed on every return. os-release lines are split, parsed as
 * key=value with quotes and shell escapes removed, and the ID is mapped onto the shared config's
 * Distro. The account files give root's user id and the group id used to chown the agent config
 * file, and the config template gets the configured host and port substituted. Tool runs go
 * through RunTool, which logs the runner's detailed error at debug level and returns a fixed
 * message.
 */
#include "linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "config.h"
#include "logging.h"
#include "process.h"

namespace lumivar {

namespace {

// Size of the stack buffer ReadChunks fills per read call, so no chunk passed to a callback is
// longer than this.
constexpr size_t kReadChunk = 64 * 1024;
// The line reader holds 64 KiB, the line feed included.
constexpr size_t kMaxLineBytes = 64 * 1024 - 1;

// Placeholders in the agent config template; GetConfigFile replaces every occurrence of each one.
constexpr std::string_view kHostToken = "WAZUH_HOST";
constexpr std::string_view kPortToken = "WAZUH_PORT";

constexpr std::string_view kRootUser = "root";
constexpr std::string_view kOssecGroup = "ossec";
// name:password:uid:gid:gecos:home[:shell] and name:password:gid:members.
constexpr size_t kPasswdFields = 6;
// Group entries need at least four columns; a line with fewer is passed over even when its name
// matches.
constexpr size_t kGroupFields = 4;
// The third column in both files: the user id in passwd, the group id in group.
constexpr size_t kIdField = 2;
// (uid_t)-1 tells chown to leave the id alone, so it is no valid id here.
constexpr int64_t kMaxId = std::numeric_limits<uint32_t>::max() - 1;

// Closes the descriptor when the scope ends, so every return path of ReadChunks releases it.
// Copying is deleted so that only one owner closes it.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

std::string SystemError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + SystemErrorText(err);
}

// Calls onChunk with each piece of the file in order.
template <class OnChunk>
Result<> ReadChunks(const std::string& path, OnChunk onChunk) {
  // End of file (n == 0) is the only way the loop succeeds. A callback error stops reading and is
  // returned unchanged.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(SystemError("open", path, errno));
  FileCloser closer(fd);
  char buffer[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(SystemError("read", path, errno));
    if (n == 0) return {};
    if (auto taken = onChunk(std::string_view(buffer, static_cast<size_t>(n))); !taken) {
      return taken;
    }
  }
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::string content;
  auto read = ReadChunks(path, [&](std::string_view chunk) -> Result<> {
    content.append(chunk);
    return {};
  });
  if (!read) return Err(read.error());
  return content;
}

// Only the space character is trimmed, unlike TrimWhiteSpace, so tabs survive. Input made only of
// spaces gives an empty view.
std::string_view TrimSpaces(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

void RemovePrefix(std::string& text, char c) {
  if (!text.empty() && text.front() == c) text.erase(0, 1);
}

void RemoveSuffix(std::string& text, char c) {
  if (!text.empty() && text.back() == c) text.pop_back();
}

// Outer quotes go only from a value that holds a double quote somewhere and
// starts and ends with the same quote character.
std::string Unquote(std::string value) {
  // A value without any double quote is returned untouched, so `'it'` keeps its quotes. This check
  // also guarantees value is non-empty for front and back.
  if (value.find('"') == std::string::npos) return value;
  char first = value.front();
  if (first != value.back() || (first != '"' && first != '\'')) return value;
  // At most one quote of each kind goes from each end, single before double. For example, `'"x"'`
  // loses ' then " at the front, then ' then " at the back, leaving x.
  RemovePrefix(value, '\'');
  RemovePrefix(value, '"');
  RemoveSuffix(value, '\'');
  RemoveSuffix(value, '"');
  return value;
}

// Scanning resumes after each match, so replaced text is never rescanned. ReplaceAll("aaa", "aa",
// "a") gives "aa".
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  size_t start = 0;
  while (true) {
    size_t found = text.find(from, start);
    if (found == std::string_view::npos) break;
    result.append(text.substr(start, found - start));
    result.append(to);
    start = found + from.size();
  }
  result.append(text.substr(start));
  return result;
}

// Each pair is undone in its own pass over the whole string, in this order; `a\"b\$c` becomes
// `a"b$c`.
std::string Unescape(std::string value) {
  value = ReplaceAll(value, "\\\"", "\"");
  value = ReplaceAll(value, "\\$", "$");
  value = ReplaceAll(value, "\\\\", "\\");
  return ReplaceAll(value, "\\`", "`");
}

// Splits at every colon and keeps empty fields, so "a::b" gives three fields and a line without a
// colon gives one. substr with npos takes the rest of the line.
std::vector<std::string_view> SplitColons(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t colon = line.find(':', start);
    fields.push_back(line.substr(start, colon - start));
    if (colon == std::string_view::npos) return fields;
    start = colon + 1;
  }
}

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// The id column of the entry called name in a colon-separated account file.
// Blank lines, comments and short lines are passed over.
Result<std::string> LookupId(const std::string& file, std::string_view name, size_t fields,
                             const std::string& unknown) {
  auto content = ReadWholeFile(file);
  if (!content) return Err(content.error());
  std::string_view rest = *content;
  // Lines are trimmed of white space before the comment check, so an indented comment is skipped
  // too. The first entry with that name and enough columns wins.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = TrimWhiteSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto parts = SplitColons(line);
    // The id is returned as text; ParseId checks it.
    if (parts.size() >= fields && parts[0] == name) return std::string(parts[kIdField]);
  }
  return Err(unknown);
}

// A decimal id with an optional sign, within the range of a real id.
Result<uint32_t> ParseId(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // One leading sign is accepted. Among negatives, only a zero value such as "-0" passes.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Err("parsing \"" + text + "\": invalid syntax");
  int64_t value = 0;
  bool tooBig = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err("parsing \"" + text + "\": invalid syntax");
    // Accumulation stops once the value passes kMaxId, so int64 cannot overflow on long input.
    // Later characters are still checked, so "99999999999x" is a syntax error, not out of range.
    if (!tooBig) value = value * 10 + (c - '0');
    tooBig = tooBig || value > kMaxId;
  }
  // "4294967295" exceeds kMaxId and is out of range; "-0" gives 0.
  if (tooBig || (negative && value != 0)) {
    return Err("parsing \"" + text + "\": value out of range");
  }
  return static_cast<uint32_t>(value);
}

// Only the fixed message reaches the caller; the runner's own error goes to the debug log.
Result<> RunTool(const Command& command, std::string_view debugFormat, const char* error) {
  auto ran = GetProcessRunner().Run(command);
  if (ran) return {};
  Debugf(debugFormat, ran.error());
  return Err(error);
}

// Builds the agent control command with one action argument; both output streams are captured and
// dropped.
Command AgentControl(const char* action) {
  Command command;
  command.program = GetConfig().WazuhAgentBin;
  command.args = {action};
  command.out = OutputMode::kCaptureDrop;
  command.err = OutputMode::kCaptureDrop;
  return command;
}

}  // namespace

// ---- Distribution detection ----------------------------------------------

Result<> ProcessOsConfig() {
  return ProcessOsConfig(std::string(kOsReleasePath), std::string(kOsReleaseFallbackPath));
}

Result<> ProcessOsConfig(const std::string& primary, const std::string& fallback) {
  auto release = osRead(primary, fallback);
  if (!release) {
    Debugf("Failed to read OS release information: %v", release.error());
    return Err("Failed to load the OS information");
  }
  // A missing key reads as empty, so a release without NAME gives an empty name in the error.
  auto field = [&](const char* key) {
    auto found = release->find(key);
    return found == release->end() ? std::string() : found->second;
  };
  std::string id = field("ID");
  // Only these three ids are supported, and two of them map to the same Distro. Distro is written
  // into the shared config.
  if (id == "centos") {
    GetConfig().Distro = "RHEL-CentOS";
  } else if (id == "ubuntu") {
    GetConfig().Distro = "ubuntu-debian";
  } else if (id == "almalinux") {
    GetConfig().Distro = "RHEL-CentOS";
  } else {
    return Err(Sprintf("Unsupported OS: %s", field("NAME")));
  }
  return {};
}

Result<OsRelease> osRead() {
  return osRead(std::string(kOsReleasePath), std::string(kOsReleaseFallbackPath));
}

// The fallback is read only when the primary file cannot be read or has an overlong line. In that
// case the fallback's result, error included, is what returns.
Result<OsRelease> osRead(const std::string& primary, const std::string& fallback) {
  auto first = osReadFile(primary);
  if (first) return first;
  return osReadFile(fallback);
}

Result<OsRelease> osReadFile(const std::string& path) {
  auto lines = osParseFile(path);
  if (!lines) return Err(lines.error());
  OsRelease release;
  for (const auto& line : *lines) {
    auto parsed = osParseLine(line);
    // Lines osParseLine refuses are dropped; a repeated key keeps its last value.
    if (parsed) release[parsed->key] = parsed->value;
  }
  return release;
}

Result<std::vector<std::string>> osParseFile(const std::string& path) {
  std::vector<std::string> lines;
  std::string current;
  auto read = ReadChunks(path, [&](std::string_view chunk) -> Result<> {
    while (!chunk.empty()) {
      size_t end = chunk.find('\n');
      // A line split across chunks is joined in current before the length check.
      current.append(chunk.substr(0, end));
      // The check runs before the carriage return is stripped, so the limit counts it. A line over
      // 65535 bytes fails the whole read.
      if (current.size() > kMaxLineBytes) return Err("line too long");
      if (end == std::string_view::npos) return {};
      // Strips one carriage return, so CRLF files give the same lines as LF files.
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(std::move(current));
      current.clear();
      chunk.remove_prefix(end + 1);
    }
    return {};
  });
  if (!read) return Err(read.error());
  // A final line without a line feed is kept. Empty lines in the middle are kept as empty strings,
  // which osParseLine skips.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

Result<OsLine> osParseLine(std::string_view line) {
  if (line.empty()) return Err("Skipping: zero-length");
  if (line.front() == '#') return Err("Skipping: comment");
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return Err("Can not extract key=value");
  OsLine parsed;
  // Only the first '=' splits, so later ones stay in the value. Trace: `K = "a \"b\""` gives key
  // K; the value is trimmed, loses its outer quotes and is unescaped to `a "b"`.
  parsed.key = TrimSpaces(line.substr(0, equals));
  parsed.value = Unescape(Unquote(std::string(TrimSpaces(line.substr(equals + 1)))));
  return parsed;
}

// ---- The Wazuh agent's configuration template and ownership --------------

Result<std::string> GetConfigFile() { return GetConfigFile(std::string(kAgentTemplatePath)); }

Result<std::string> GetConfigFile(const std::string& templatePath) {
  auto text = ReadWholeFile(templatePath);
  if (!text) {
    Debugf("Failed to read the Lumivar Agent config template: %s", text.error());
    return Err("Failed to read the Lumivar Agent config template");
  }
  const Config& config = GetConfig();
  // The host token is replaced first, then the port token, each wherever it occurs.
  return ReplaceAll(ReplaceAll(*text, kHostToken, config.LogUrl), kPortToken, config.LogPort);
}

Result<> SetConfigGroup(const std::string& path) {
  return SetConfigGroup(path, std::string(kPasswdPath), std::string(kGroupPath));
}

Result<> SetConfigGroup(const std::string& path, const std::string& passwdPath,
                        const std::string& groupPath) {
  // root's user id comes from the passwd id column; an entry needs at least six columns to count.
  auto uidText = LookupId(passwdPath, kRootUser, kPasswdFields, "user: unknown user root");
  if (!uidText) {
    Debugf("Failed to find the user: %s", uidText.error());
    return Err("Failed to find the correct user for the config file");
  }
  auto uid = ParseId(*uidText);
  if (!uid) {
    Debugf("Failed to convert the root user id: %s", uid.error());
    return Err("Failed to set the permissions on the config file");
  }
  auto gidText = LookupId(groupPath, kOssecGroup, kGroupFields, "group: unknown group ossec");
  if (!gidText) {
    Debugf("Failed to find the user group: %s", gidText.error());
    return Err("Failed to find the correct user group for the config file");
  }
  auto gid = ParseId(*gidText);
  if (!gid) {
    Debugf("Failed to convert the ossec group id: %s", gid.error());
    return Err("Failed to set the permissions on the config file");
  }
  // A link at the path is never followed: the entry itself changes owner.
  if (::fchownat(AT_FDCWD, path.c_str(), *uid, *gid, AT_SYMLINK_NOFOLLOW) != 0) {
    // The message names lchown, the call this no-follow form of fchownat matches.
    Debugf("Failed to update the config file permissions: %s", SystemError("lchown", path, errno));
    return Err("Failed to update the config file permissions");
  }
  return {};
}

// ---- The agents' tools -----------------------------------------------------

Result<> LinkAgent(const std::string& linkingKey) {
  Command command;
  command.program = GetConfig().WazuhManagerBinLocation;
  // The linking key is passed as the value of -i.
  command.args = {"-i", linkingKey};
  command.input = "y";  // the tool's confirmation prompt, no line end
  command.out = OutputMode::kDiscard;
  // The tool's standard output is discarded, and its errors are passed to this process's stderr.
  command.err = OutputMode::kPassToStderr;
  return RunTool(command, "Failed to link the agent to the manager: %s",
                 "Failed to link the Lumivar Agent and manager");
}

Result<> StartAgent() {
  return RunTool(AgentControl("start"), "Failed to start the Lumivar Agent: %s",
                 "Failed to start the Lumivar Agent");
}

Result<> RestartAgent() {
  return RunTool(AgentControl("restart"), "Failed to restart the Lumivar Agent: %s",
                 "Failed to restart the Lumivar Agent");
}

Result<> LinkNessusAgent(const std::string& name, const std::string& groups) {
  const Config& config = GetConfig();
  Command command;
  command.program = config.NessusCliBin;
  // Host, port and key come from the shared config; the port is written as decimal text.
  command.args = {"agent",
                  "link",
                  "--name=" + name,
                  "--host=" + config.NessusIp,
                  "--port=" + std::to_string(config.NessusPort),
                  "--groups=" + groups,
                  "--key=" + config.NessusKey};
  return RunTool(command, "Failed to link the Nessus agent: %s",
                 "Failed to link the Lumivar agent");
}

}  // namespace lumivar
