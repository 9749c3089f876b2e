// Placeholder until this module is written; every operation fails.
#include "file.h"

namespace lumivar {
bool fileExists(const std::string&) { return false; }
Result<> createFolder(const std::string&) { return Err("not implemented"); }
Result<> createFile(const std::string&) { return Err("not implemented"); }
Result<> writeFile(const std::string&, std::string_view) { return Err("not implemented"); }
}  // namespace lumivar
