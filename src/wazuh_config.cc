// The Wazuh agent's configuration file: replaced by the rendered template.
//
// Nothing here follows a symbolic link at the file's path: the installer runs
// as root, and a link planted there must not make it create, write or chown a
// file elsewhere. A link is removed like any other entry and a regular file
// takes its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config.h"
#include "linux.h"
#include "logging.h"
#include "wazuh.h"

namespace lumivar {

namespace {

constexpr mode_t kNewFileMode = 0666;  // reduced by the file-creation mask
constexpr mode_t kOpenMode = 0644;     // no effect: the file is never created here

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }  // a failed close changes nothing for the caller
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<> AddConfig() { return AddConfig(std::string(kAgentTemplatePath)); }

// The template is rendered first, so that an unreadable template leaves the
// agent's current configuration in place.
Result<> AddConfig(const std::string& templatePath) {
  const std::string& path = GetConfig().WazuhConfigPath;
  auto rendered = GetConfigFile(templatePath);
  if (!rendered) return Err(rendered.error());
  if (auto removed = removeConfigFile(path); !removed) return removed;
  if (auto created = createConfigFile(path); !created) return created;
  return writeConfigFile(path, *rendered);
}

Result<> removeConfigFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (std::remove(path.c_str()) != 0) {
    return Err("Failed to remove the existing agent config file");
  }
  return {};
}

Result<> createConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    Debugf("Failed to create the Lumivar Agent config file");
    return Err("Failed to create the Lumivar Agent config file");
  }
  ::close(fd);
  return {};
}

Result<> writeConfigFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, kOpenMode);
  if (fd < 0) return Err("Failed to open the agent config file for writing");
  FileCloser closer(fd);
  if (!WriteAll(fd, text)) return Err("Failed to write the agent config to the buffer");
  if (::fsync(fd) != 0) return Err("Failed to save the agent config file");
  return {};
}

}  // namespace lumivar
