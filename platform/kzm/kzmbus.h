// The seam between the kernel's queues and the local bus.
#pragma once

namespace kzm {

// Takes what has arrived from the local bus and queues it for the
// processes of this kernel.  Called wherever a process asks for its
// messages (DEQUEUEMSG, RECEIVENEXTMSG), so a message that arrived before
// a call is seen during it.  Never raises.
void PumpBus() noexcept;

} // namespace kzm
