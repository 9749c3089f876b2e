// The os-release line and file parsers must never crash; a parsed line must
// have come from a key=value line, and the file reader must agree with the
// file parser about failure.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "linux.h"

namespace {

using fuzzcheck::Check;

// One scratch file per process, rewritten for each input.
const std::string& ScratchPath() {
  // Runs once, on first call. mkstemp fills in the XXXXXX and creates the file, which is closed at
  // once because each write reopens it by name. An unset or empty TMPDIR falls back to /tmp.
  static const std::string path = [] {
    const char* dir = getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/os-release-fuzz-XXXXXX";
    int fd = mkstemp(pattern.data());
    Check(fd >= 0, "cannot create the scratch file");
    close(fd);
    // At normal exit the file is removed; by then ScratchPath returns the already-built path.
    atexit([] { unlink(ScratchPath().c_str()); });
    return pattern;
  }();
  return path;
}

void WriteScratch(std::string_view bytes) {
  // O_TRUNC drops the previous input's bytes, so the file holds only this input.
  int fd = open(ScratchPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  Check(fd >= 0, "cannot open the scratch file");
  size_t done = 0;
  // write may write fewer bytes than asked, so the loop continues until all are out; a zero or
  // negative return aborts instead of looping forever.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    Check(n > 0, "cannot write the scratch file");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void CheckLine(std::string_view line) {
  auto parsed = lumivar::osParseLine(line);
  if (!parsed) return;
  Check(!line.empty() && line.front() != '#', "parsed an empty or comment line");
  Check(line.find('=') != std::string_view::npos, "parsed a line without '='");
  Check(parsed->key.find('=') == std::string::npos, "key holds '='");
  Check(parsed->key.size() + parsed->value.size() <= line.size() * 2,
        "parsed more than the line holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The whole input is also tried as a single line, including any line feeds it holds.
  CheckLine(input);

  WriteScratch(input);
  auto lines = lumivar::osParseFile(ScratchPath());
  auto release = lumivar::osReadFile(ScratchPath());
  Check(lines.has_value() == release.has_value(), "file reader and parser disagree");
  if (!lines) return 0;
  size_t breaks = 0;
  for (char c : input) breaks += c == '\n';
  // n line feeds split the text into at most n + 1 lines.
  Check(lines->size() <= breaks + 1, "more lines than line breaks");
  for (const std::string& line : *lines) {
    Check(line.find('\n') == std::string::npos, "line holds a line feed");
    CheckLine(line);
  }
  return 0;
}
