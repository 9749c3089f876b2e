// File helpers of the installer configuration file.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace lumivar {

bool fileExists(const std::string& path);
Result<> createFolder(const std::string& path);
Result<> createFile(const std::string& path);
Result<> writeFile(const std::string& path, std::string_view data);

}  // namespace lumivar
