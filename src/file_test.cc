/*
 * Tests the installer's file helpers in a temporary folder, checking each result, the exact error
 * text built by pathError and the log lines that CaptureLog collects. Several tests change the
 * process umask through ScopedUmask to show which modes the helpers set themselves and which they
 * leave to the mask. Failure cases use real system conditions (a regular file used as a folder, a
 * symlink loop, /dev/full, a FIFO) so that each errno value comes from the kernel.
 */
#include "file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace lumivar {
namespace {

using testing::CaptureLog;
using testing::ReadFile;
using testing::TempDir;

namespace fs = std::filesystem;

// Sets the process's file-creation mask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the mask it replaces; that old value is kept so the destructor can put it back,
  // even when an assertion leaves the loop early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Masks with 07777 so that only the permission, setuid, setgid and sticky bits are compared and
// the file-type bits from st_mode drop out.
mode_t permissions(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FileExistsTest, OnlyAMissingPathIsAbsent) {
  TempDir dir;
  std::string file = dir.Write("file", "x");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(file, dir.File("link-to-file"));
  fs::create_symlink(dir.File("nowhere"), dir.File("dangling"));
  // The two links point at each other, so stat fails with ELOOP rather than ENOENT; the case list
  // below expects that to count as present.
  fs::create_symlink(dir.File("loop-b"), dir.File("loop-a"));
  fs::create_symlink(dir.File("loop-a"), dir.File("loop-b"));
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {file, true},
      {dir.File("folder"), true},
      {dir.File("link-to-file"), true},
      {dir.File("missing"), false},
      {dir.File("missing/below"), false},
      // The link is followed, so a link to nothing is absent.
      {dir.File("dangling"), false},
      // Failures other than "no such file" count as present.
      {dir.File("file/below"), true},
      {dir.File("loop-a"), true},
  };
  // A fresh CaptureLog per case keeps the log of one path from leaking into the check of the next.
  for (const auto& c : cases) {
    CaptureLog log;
    EXPECT_EQ(fileExists(c.path), c.exists) << c.path;
    // Only an absent path logs, at debug level; a present path, or one stat could not examine,
    // writes nothing.
    std::string expected = c.exists ? "" : "[debug] Path does not exist: " + c.path + "\n";
    EXPECT_EQ(log.text(), expected) << c.path;
  }
}

TEST(CreateFolderTest, ModeIsOwnerOnlyWhateverTheUmask) {
  // Even with umask 0777, which would leave mkdir with mode 0, the folder ends at 0700 because
  // createFolder sets the mode again with fchmod after mkdir.
  for (mode_t mask : {00, 022, 077, 0277, 0777}) {
    ScopedUmask umask(mask);
    TempDir dir;
    std::string folder = dir.File("lumivar");
    CaptureLog log;
    ASSERT_TRUE(createFolder(folder).has_value()) << mask;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(permissions(folder), 0700u) << "umask " << mask;
    EXPECT_EQ(log.text(), "");
  }
}

TEST(CreateFolderTest, FailuresLogAndReturnTheSystemError) {
  TempDir dir;
  std::string file = dir.Write("file", "x");
  fs::create_directory(dir.path() / "present");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.File("present"), "mkdir " + dir.File("present") + ": file exists"},
      {file, "mkdir " + file + ": file exists"},
      // No parents are made.
      {dir.File("a/b"), "mkdir " + dir.File("a/b") + ": no such file or directory"},
      {dir.File("file/sub"), "mkdir " + dir.File("file/sub") + ": not a directory"},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    auto result = createFolder(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(log.text(), "[debug] Failed to create folder " + c.path + "\n");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  // The folder that already existed is not touched by the failed mkdir, so whatever mode it was
  // created with stays; the value checked is the one it had before the call.
  EXPECT_EQ(permissions(dir.File("present")), 0755u) << "an existing folder keeps its mode";
}

TEST(CreateFileTest, CreatesEmptyFileWithUmaskAppliedAndTruncates) {
  struct Case {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {0222, 0444}};
  for (const auto& c : cases) {
    ScopedUmask umask(c.mask);
    TempDir dir;
    std::string path = dir.File("new.yml");
    ASSERT_TRUE(createFile(path).has_value());
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(permissions(path), c.mode) << "umask " << c.mask;
  }
  TempDir dir;
  std::string existing = dir.Write("old.yml", "api_url: x\n");
  ASSERT_TRUE(createFile(existing).has_value());
  // Opening with O_TRUNC empties a file that already held content.
  EXPECT_EQ(ReadFile(existing), "");
}

TEST(CreateFileTest, FailuresLogAtInfoAndReturnTheOpenError) {
  TempDir dir;
  std::string file = dir.Write("file", "x");
  fs::create_directory(dir.path() / "folder");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.File("file/new"), "open " + dir.File("file/new") + ": not a directory"},
      {dir.File("missing/new"), "open " + dir.File("missing/new") + ": no such file or directory"},
      {dir.File("folder"), "open " + dir.File("folder") + ": is a directory"},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    auto result = createFile(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(log.text(), "[info] Failed to create the file " + c.path + "\n");
  }
}

// writeFile opens without O_TRUNC, so data overwrites from offset 0 and any longer old content
// remains past it.
TEST(WriteFileTest, WritesFromTheStartWithoutTruncating) {
  struct Case {
    std::string before;
    std::string data;
    std::string after;
  } cases[] = {
      {"", "log_timeout: 5\n", "log_timeout: 5\n"},
      {"0123456789", "abc", "abc3456789"},
      {"abc", "", "abc"},
      {"", std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"", std::string(3 << 20, 'z'), std::string(3 << 20, 'z')},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Write("f", c.before);
    CaptureLog log;
    ASSERT_TRUE(writeFile(path, c.data).has_value());
    // EXPECT_TRUE with == is used so a failure prints only the size instead of megabytes of
    // content.
    EXPECT_TRUE(ReadFile(path) == c.after) << "data of " << c.data.size() << " bytes";
    EXPECT_EQ(log.text(), "");
  }
}

TEST(WriteFileTest, DoesNotCreateAMissingFile) {
  TempDir dir;
  std::string path = dir.File("missing.yml");
  CaptureLog log;
  auto result = writeFile(path, "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "open " + path + ": no such file or directory");
  EXPECT_EQ(log.text(), "[info] Unable to open the file " + path + "\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST(WriteFileTest, WriteAndSyncFailuresShareOneMessage) {
  TempDir dir;
  // A pipe takes the bytes but cannot be flushed to storage.
  std::string fifo = dir.File("fifo");
  // Opening a FIFO for reading and writing does not wait for a peer, so writeFile can open it, the
  // write fills the pipe buffer, and fsync then fails with EINVAL.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/full", "write /dev/full: no space left on device"},
      {fifo, "sync " + fifo + ": invalid argument"},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    auto result = writeFile(c.path, "api_url: x\n");
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(log.text(), "[info] Unable to write to the file " + c.path + "\n");
  }
}

TEST(ReadWholeFileTest, ReadsEverythingOrReportsWhereItFailed) {
  TempDir dir;
  // 200 KiB plus 7 bytes needs four reads of 64 KiB chunks, the last holding only the 7-byte tail,
  // which tests appending across chunk boundaries.
  std::string big(200 * 1024 + 7, 'q');
  // A NUL in the middle shows the content is appended by length, not as a C string.
  big[123456] = '\0';
  std::string bigPath = dir.Write("big", big);
  std::string empty = dir.Write("empty", "");
  fs::create_directory(dir.path() / "folder");

  auto whole = readWholeFile(bigPath);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(*whole == big);
  auto none = readWholeFile(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.File("missing"), "open " + dir.File("missing") + ": no such file or directory"},
      {dir.File("big/x"), "open " + dir.File("big/x") + ": not a directory"},
      {dir.File("folder"), "read " + dir.File("folder") + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto result = readWholeFile(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace lumivar
