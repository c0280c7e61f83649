// The transports in use, as the importer and the marshaling functions see them. Internal to libtrellis_com.
#pragma once

#include "com/channel.h"

namespace trellis::com {

// The first transport that reaches one of the address's string bindings; `binding` is the one it
// reaches. Null when none does.
std::shared_ptr<Transport> findTransport(const ResolverAddress& address, StringBinding& binding);

// Does the address name this process (its in-process binding)?
bool namesThisProcess(const ResolverAddress& address);

// Drops a binding added by addLocalBinding (a listener that moved).
void removeLocalBinding(const StringBinding& binding);

}  // namespace trellis::com
