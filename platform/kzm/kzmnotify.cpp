// Readiness for the service manager that started the program
// (NOTIFY_SOCKET): a unit of Type=notify is started only once its process
// says it is ready, and this kernel's process says so once, when the
// process it hosts tells it (KzmNotifyReady), through libsystemd.
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kzmbus.h"
#include "qvtkzm.h"

namespace {

std::atomic<bool> g_told{false};

} // namespace

void KzmNotifyReady()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0' || g_told.exchange(true))
        return;
    // What a reader of systemctl status sees: where the other programs
    // find the process.  The path is no secret.
    kzm::BusStatistics bus = kzm::GetBusStatistics();
    std::string state = "READY=1\nSTATUS=ready; ";
    state += bus.listening ? "the bus is " + bus.path : "no bus";
    int rc = sd_notify(0, state.c_str());
    if (rc < 0)
        std::fprintf(stderr, "qvtkzm: the service manager was not told that the process is ready (%s)\n",
                     std::strerror(-rc));
}
