// File helpers of the installer configuration file.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace lumivar {

// Permission bits of a folder made by createFolder: only its owner (root)
// reads and writes inside, since the file there may hold a linking key.
inline constexpr unsigned kConfigFolderMode = 0700;

bool fileExists(const std::string& path);
Result<> createFolder(const std::string& path);
Result<> createFile(const std::string& path);
Result<> writeFile(const std::string& path, std::string_view data);

// The whole content of path; errors read "open PATH: ..." or "read PATH: ...".
Result<std::string> readWholeFile(const std::string& path);

// The system's text for the errno value err, first letter in lower case
// ("no such file or directory").
std::string errorText(int err);
// "OP PATH: errorText(err)", e.g. "open /x: no such file or directory".
std::string pathError(std::string_view op, const std::string& path, int err);

}  // namespace lumivar
