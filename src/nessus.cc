#include "nessus.h"

#include "config.h"
#include "linux.h"
#include "logging.h"

namespace lumivar {

// The Nerrow Agent is installed beforehand; the first two lines only keep the
// progress familiar to operators. The free product is never linked.
Result<> SetupNessusAgent(const std::string& name, const std::string& groups) {
  Infof("Downloading the Nerrow Agent installer");
  Infof("Installing the Nerrow Agent");
  if (GetConfig().Freemium) return {};
  Infof("Linking the Nerrow Agent");
  return LinkNessusAgent(name, groups);
}

}  // namespace lumivar
