/*
 * Runs the installer: parses the command line into a CommandLine, masks the token's value in the
 * process's own argument memory, starts logging, checks the action and hands a SetupOptions to
 * HandleSetupAgent. Parsing goes through OptionSet; the usage header goes to standard output, and
 * error lines and the option listing go to standard error. The same code derives the host's
 * identity. The hostname is uname's node name, or the proc hostname file when that name is
 * missing, empty or possibly cut. The hardware ID is the first readable machine-id file, with
 * Unicode white space trimmed from both ends.
 */
#include "main.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "http.h"
#include "logging.h"
#include "wazuh.h"

namespace lumivar {
namespace {

// Read only when the kernel's node name can't be used; getHostname decides.
constexpr std::string_view kProcHostnamePath = "/proc/sys/kernel/hostname";
// Tried first for the hardware ID; the /etc file is read only when this one can't be opened or
// read.
constexpr std::string_view kDbusMachineIdPath = "/var/lib/dbus/machine-id";
constexpr std::string_view kEtcMachineIdPath = "/etc/machine-id";

// A node name this long may have been cut to the kernel's field size.
constexpr size_t kMaxNodeNameLength = 63;
// One read of the proc file; enough for any DNS name.
constexpr size_t kHostnameReadLimit = 512;

// Main checks the action against kActions and then dispatches on this name, so a new action needs
// a list entry and a dispatch branch.
constexpr std::string_view kSetupAgentAction = "setup-agent";
const std::vector<std::string> kActions = {std::string(kSetupAgentAction)};

// Written to standard output by the usage hook, ahead of the listing that goes to standard error.
constexpr std::string_view kUsageHeader = "Tarvik Lumivar\nUsage: lumivar [options]\n\n";

// OptionSet stores each default as the option is defined, so values is fully set even if parsing
// fails early. The listing is sorted by name, so the order here does not change the help text.
// Only type has a non-empty default, which is why only it shows "(default ...)".
void DefineOptions(OptionSet& options, CommandLine& values) {
  options.Text(&values.token, "token", "", "Application token from MyTarvik");
  options.Text(&values.type, "type", "External",
               "Define if this is a Tarvik hosted server (Internal) or External");
  options.Int(&values.sid, "sid", 0, "The Tarvik identifier for the server");
  options.Bool(&values.kestrow, "kestrow", false, "Enable Kestrow");
  options.Text(&values.name, "name", "", "Set a friendly name for the agent");
  options.Text(&values.action, "action", "", "The action you wish the installer to perform");
  options.Bool(&values.nerrow, "nerrow", false, "Install and setup Nerrow agent");
  options.Bool(&values.quiet, "quiet", false, "Turn off stderr output");
  options.Bool(&values.helper, "helper", false, "Turn on verbose output");
  options.Bool(&values.freemium, "freemium", false, "Enable the free Glimmark product");
}

// Adapts a descriptor to an OptionSet sink; the result of WriteFully is dropped, so a failed write
// of usage text goes unreported.
OptionSet::Sink FdSink(int fd) {
  return [fd](std::string_view text) { (void)WriteFully(fd, text); };
}

// White space as Unicode defines it: the ASCII controls \t \n \v \f \r, the
// space, U+0085, U+00A0 and the White_Space characters above Latin-1.
bool IsSpaceRune(char32_t r) {
  static constexpr char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                         0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  constexpr char32_t kFirstTypographic = 0x2000, kLastTypographic = 0x200A;
  // The code points 0x2000 through 0x200A form one run, so a range test covers them before the
  // table lookup.
  if (r >= kFirstTypographic && r <= kLastTypographic) return true;
  return std::ranges::find(kSpaces, r) != std::end(kSpaces);
}

// Decodes UTF-8 one character at a time, first from the front, then from the back, and stops at
// the first non-space character on each side. An invalid byte decodes as U+FFFD, which is not
// white space, so a lone 0xA0 byte is kept while the two-byte U+00A0 is removed. Inner white space
// stays: "\v\fid a b\t" becomes "id a b".
std::string TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune first = DecodeRune(text);
    if (!IsSpaceRune(first.rune)) break;
    text.remove_prefix(first.width);
  }
  while (!text.empty()) {
    DecodedRune last = DecodeLastRune(text);
    if (!IsSpaceRune(last.rune)) break;
    text.remove_suffix(last.width);
  }
  return std::string(text);
}

// The whole content of a regular file; any open or read failure (a folder
// included) is an error.
Result<std::string> ReadWholeFile(const std::string& path) {
  // O_CLOEXEC keeps this descriptor out of any program started later with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("open failed");
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Err("read failed");
    }
    // Zero bytes means end of file; an empty file therefore yields an empty string as a success.
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// One read of at most kHostnameReadLimit bytes; nothing read is a failure.
Result<std::string> ReadProcHostname(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("Failed to get the Hostname");
  char buffer[kHostnameReadLimit];
  ssize_t n;
  // Only one read is made, retried on EINTR, so a longer name is cut to its first
  // kHostnameReadLimit bytes (600 bytes give 512).
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // An empty file fails here like a read error; a folder opens but its read fails, which also ends
  // here.
  if (n <= 0) return Err("Failed to get the Hostname");
  std::string name(buffer, static_cast<size_t>(n));
  // Drops a single trailing newline only: "two\n\n" becomes "two\n", and "\n" alone gives an empty
  // name returned as a success.
  if (name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

// A fresh OptionSet is built on each call. The usage hook captures out and options by reference,
// which holds because it runs only inside Parse. On help, out gets the header and err the listing.
// On an error, err gets the error line first, then the same usage text.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args, OptionSet::Sink out,
                                   OptionSet::Sink err) {
  ParsedCommandLine parsed;
  OptionSet options(err);
  DefineOptions(options, parsed.values);
  options.SetUsage([&] {
    out(kUsageHeader);
    options.PrintListing();
  });
  parsed.status = options.Parse(args);
  // Copied out because options is destroyed on return; Main needs the positions to mask the token.
  parsed.occurrences = options.Occurrences();
  return parsed;
}

// Only the sign of sid matters. With sid 5 and "External" the result is "Internal"; with sid 0 or
// -3 the type passes through unchanged, even when it is empty.
std::string HostingTypeFor(const std::string& type, int64_t sid) {
  return sid > 0 ? "Internal" : type;
}

// Whole-string, case-sensitive byte comparison; an empty list finds nothing, and an empty value
// matches only an empty entry.
bool inArray(std::string_view value, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  CreateSharedHttpClient();
  // Drops the program name; for argc 0 or 1 the span is empty. The parsed vector is copied from
  // this same span, so occurrence indexes line up with these argv entries when they are masked.
  std::span<char*> args(argv + 1, argc > 1 ? static_cast<size_t>(argc - 1) : 0);
  ParsedCommandLine parsed = ParseCommandLine(std::vector<std::string>(args.begin(), args.end()),
                                              FdSink(STDOUT_FILENO), FdSink(STDERR_FILENO));
  // Help requests and option errors both end here with status 2, after OptionSet has written its
  // output.
  if (parsed.status != ParseStatus::kOk) return kUsageExitStatus;
  // The token must not stay readable in ps or /proc/PID/cmdline while the
  // installer runs.
  HideOptionValues(args, parsed.occurrences, "token");
  // The parsed values are std::string copies, so masking argv bytes leaves the token used below
  // intact.
  const CommandLine& options = parsed.values;

  // Logging starts only after parsing, so option errors go through the sinks, not the logger.
  InitLogging(options.helper, options.quiet);
  Infof("Version: %s", kVersion);
  // An empty or mistyped action reaches Fatalf; matching is case-sensitive, so "Setup-Agent" is
  // rejected.
  if (!inArray(options.action, kActions)) Fatalf("An invalid action was provided");
  std::string hostingType = HostingTypeFor(options.type, options.sid);

  // The handler gets the derived hosting type, not the raw -type value, plus the other parsed
  // options.
  if (options.action == kSetupAgentAction) {
    RealSetupServices services;
    HandleSetupAgent(services, SetupOptions{
                                   .token = options.token,
                                   .hostingType = hostingType,
                                   .kestrow = options.kestrow,
                                   .name = options.name,
                                   .sid = options.sid,
                                   .freemium = options.freemium,
                                   .nerrow = options.nerrow,
                               });
  }
  return 0;
}

// ---- Host identity --------------------------------------------------------

Result<std::string> getHostname() { return getHostname(std::string(kProcHostnamePath)); }

// A failed uname is passed on as nullopt, so the proc file decides. strnlen bounds the name by the
// field size instead of relying on a terminating NUL.
Result<std::string> getHostname(const std::string& procHostnamePath) {
  struct utsname system {};
  if (::uname(&system) != 0) return getHostname(std::nullopt, procHostnamePath);
  std::string_view node(system.nodename, ::strnlen(system.nodename, sizeof system.nodename));
  return getHostname(node, procHostnamePath);
}

Result<std::string> getHostname(std::optional<std::string_view> nodeName,
                                const std::string& procHostnamePath) {
  // A non-empty node name of at most 63 bytes wins, case kept: "web01" is returned even if the
  // proc file says otherwise. A 64-byte name, an empty one or a failed uname falls through to the
  // file.
  if (nodeName && !nodeName->empty() && nodeName->size() <= kMaxNodeNameLength) {
    return std::string(*nodeName);
  }
  return ReadProcHostname(procHostnamePath);
}

Result<std::string> generateHwID() {
  return generateHwID(std::string(kDbusMachineIdPath), std::string(kEtcMachineIdPath));
}

// The etc file is tried only when the dbus file can't be opened or read. A readable dbus file that
// is empty or all white space gives an empty ID, not a fallback.
Result<std::string> generateHwID(const std::string& dbusPath, const std::string& etcPath) {
  auto content = ReadWholeFile(dbusPath);
  if (!content) content = ReadWholeFile(etcPath);
  if (!content) return Err("Unable to generate a HardwareID");
  return TrimSpace(*content);
}

}  // namespace lumivar
