// Local servers: the class table of this process (CoRegisterClassObject), published in the machine
// directory, and the activator that finds a running class object or starts LocalServer32. Internal.
#pragma once

#include <memory>

#include "com/activation.h"

namespace trellis::com {

// The chain's entry at order::LocalServer.
std::shared_ptr<Activator> makeLocalServerActivator();

}  // namespace trellis::com
