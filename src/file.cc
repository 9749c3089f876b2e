#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "logging.h"

namespace lumivar {

namespace {

constexpr mode_t kNewFileMode = 0666;  // reduced by the process's umask
constexpr size_t kReadChunk = 64 * 1024;

// Closes fd on scope exit; a failure to close is of no interest here.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

int openRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of data to fd; 0 on success, else the errno value.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: report it rather than spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The mode a folder gets from mkdir depends on the umask; set it exactly,
// through a descriptor of the folder itself so that a link is not followed.
int setFolderMode(const std::string& path) {
  int fd = openRetrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return errno;
  FdCloser closer(fd);
  if (::fchmod(fd, kConfigFolderMode) != 0) return errno;
  return 0;
}

}  // namespace

std::string errorText(int err) {
  std::string reason = std::system_category().message(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

std::string pathError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + errorText(err);
}

bool fileExists(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  // Only a definite "not there" counts as absent; a path we may not look at
  // is treated as present so that nothing is created over it.
  if (errno != ENOENT) return true;
  Debugf("Path does not exist: %s", path);
  return false;
}

Result<> createFolder(const std::string& path) {
  int err = 0;
  std::string op = "mkdir";
  if (::mkdir(path.c_str(), kConfigFolderMode) != 0) {
    err = errno;
  } else if ((err = setFolderMode(path)) != 0) {
    op = "chmod";
  }
  if (err == 0) return {};
  Debugf("Failed to create folder %s", path);
  return Err(pathError(op, path, err));
}

Result<> createFile(const std::string& path) {
  int fd = openRetrying(path, O_RDWR | O_CREAT | O_TRUNC, kNewFileMode);
  if (fd < 0) {
    int err = errno;
    Infof("Failed to create the file %s", path);
    return Err(pathError("open", path, err));
  }
  ::close(fd);
  return {};
}

Result<> writeFile(const std::string& path, std::string_view data) {
  int fd = openRetrying(path, O_RDWR);
  if (fd < 0) {
    int err = errno;
    Infof("Unable to open the file %s", path);
    return Err(pathError("open", path, err));
  }
  FdCloser closer(fd);
  std::string op = "write";
  int err = writeAll(fd, data);
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    op = "sync";
  }
  if (err == 0) return {};
  Infof("Unable to write to the file %s", path);
  return Err(pathError(op, path, err));
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = openRetrying(path, O_RDONLY);
  if (fd < 0) return Err(pathError("open", path, errno));
  FdCloser closer(fd);
  std::string content;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(pathError("read", path, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace lumivar
