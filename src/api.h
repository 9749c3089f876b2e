// Checks of the service's endpoints: the management API answers, and the log
// collector accepts a TCP connection. Both end the process on failure.
#pragma once

namespace lumivar {

void CheckTreskConnection();
void CheckLogPort();

}  // namespace lumivar
