// Placeholder until this module is written.
#include "http.h"

namespace lumivar {
void CreateSharedHttpClient() {}
}  // namespace lumivar
