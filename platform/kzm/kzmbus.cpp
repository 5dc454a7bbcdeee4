// The local bus.  Until it exists, nothing arrives from outside the process.
#include "kzmbus.h"

namespace kzm {

void PumpBus() noexcept {}

} // namespace kzm
