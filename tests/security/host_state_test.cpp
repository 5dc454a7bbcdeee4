// The library changes no process-wide state of the program that loads it:
// signal dispositions and the signal mask, the umask, the locale, the
// working directory and the open descriptors are the same after a whole
// session as before it.  The session calls the exported functions in this
// process, as the interpreter would: registration, set-up, every request,
// notifications, a file authentication, the authentication service, a peer
// on the bus, reset, and the unload routine.
#include <gtest/gtest.h>

#include <kzmtrace.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "rexx/rsdrxini.h"
#include "rexx/rxrrexx.h"
#include "support/busfd.h"
#include "support/hostlock.h"
#include "support/rexxcall.h"
#include "support/rsdsim_fixture.h"

using qvt::test::RsdSim;

extern "C" APIRET APIENTRY RexxRegisterFunctionDll(PCSZ, PCSZ, PCSZ) { return 0; }

namespace {

using qvt::test::CallRexx;

void Handler(int) {}

// sigaction reports SA_RESTORER, which libc sets on every handler itself.
constexpr int kSaRestorer = 0x04000000;

struct HostState {
    std::vector<std::string> dispositions; // per signal: handler, flags, mask
    std::string              blocked;
    mode_t                   mask = 0;
    std::string              locale, numeric;
    std::string              cwd;
    std::set<std::string>    fds; // descriptor -> what it designates

    static HostState Now()
    {
        HostState s;
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa{};
            if (sigaction(sig, nullptr, &sa) != 0)
                continue;
            std::string d = std::to_string(sig) + ":" +
                            std::to_string(reinterpret_cast<uintptr_t>(sa.sa_handler)) + "/" +
                            std::to_string(sa.sa_flags & ~kSaRestorer) + "/";
            for (int m = 1; m < NSIG; ++m)
                d += sigismember(&sa.sa_mask, m) == 1 ? '1' : '0';
            s.dispositions.push_back(d);
        }
        sigset_t set;
        sigprocmask(SIG_BLOCK, nullptr, &set);
        for (int m = 1; m < NSIG; ++m)
            s.blocked += sigismember(&set, m) == 1 ? '1' : '0';
        s.mask = umask(0);
        umask(s.mask);
        s.locale = setlocale(LC_ALL, nullptr);
        s.numeric = setlocale(LC_NUMERIC, nullptr);
        char buf[4096];
        s.cwd = getcwd(buf, sizeof buf) ? buf : "";
        if (DIR *d = opendir("/proc/self/fd")) {
            int self = dirfd(d);
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] == '.' || atoi(e->d_name) == self)
                    continue;
                char target[4096] = {};
                std::string link = std::string("/proc/self/fd/") + e->d_name;
                ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                s.fds.insert(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
            }
            closedir(d);
        }
        return s;
    }
};


TEST(HostState, ASessionLeavesTheProcessAsItFoundIt)
{
    RsdSim sim;
    sim.start({}, {});
    setenv("QVTRXR_COM1", sim.devicePath().c_str(), 1);
    // With its bus: a socket, and a peer on it during the session.
    const std::string busPath = sim.dir() + "/bus";
    setenv("QVTKZM_BUS", busPath.c_str(), 1);
    std::string file = sim.dir() + "/doc.txt";
    std::ofstream(file) << "text to authenticate\n";

    // A host with settings of its own, which the library must leave alone.
    struct sigaction sa{};
    sa.sa_handler = Handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR2);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    signal(SIGALRM, Handler);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    umask(027);
    setlocale(LC_ALL, "C");

    const HostState before = HostState::Now();

    procnode *other = nullptr;
    {
        qvt::test::HostLock lock;
        other = GETEXTPROCNODE();
    }
    strcpy(other->szName, "OTHER");
    auto send = [&](uint32_t type, const std::string &payload) {
        qvt::test::HostLock lock;
        msgheader *m = GETMSG(type, static_cast<uint32_t>(payload.size()), other, 1, "test", __LINE__);
        memcpy(m + 1, payload.data(), payload.size());
        SENDBYPID(gprProcNode->nPid, m, other, 1, "test", __LINE__);
    };
    EXPECT_EQ(CallRexx(INITIALIZERSDRXAPI, {}), "0");
    int peer = qvt::test::ConnectToBus(busPath);
    ASSERT_GE(peer, 0) << "the process has a bus";
    const uint8_t lookup[] = {0x01, 9, 0, 'R', 'X', 'R', 'P', 'I', 'D', 'I', 'D', 0};
    ASSERT_EQ(::send(peer, lookup, sizeof lookup, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof lookup));
    EXPECT_EQ(CallRexx(RSDSETUP, {"com1"}), "0");
    send(RSD_TIMESTMP_RECD, std::string("202612221200\0\0", 14));
    send(RSD_SESSKEY_RECD, std::string("K3Y123\0", 7));
    send(RSD_ID_RECD, std::string("RSD001\0", 7));
    EXPECT_EQ(CallRexx(RSDBLOCKWAIT, {"0"}), "0");
    EXPECT_EQ(CallRexx(RSDSIGNON, {"password"}).size(), 38u);
    EXPECT_EQ(CallRexx(RSDCHANGEPSWD, {"password2"}).size(), 32u);
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"secret"}), "0");
    EXPECT_EQ(CallRexx(RSDLOGONASSUP, {"super"}), "0");
    EXPECT_EQ(CallRexx(RSDCHANGESP, {"sp"}), "0");
    EXPECT_EQ(CallRexx(RSDCHANGEUP, {"up"}), "0");
    EXPECT_EQ(CallRexx(RSDAUTH, {file}), "202612221200");
    const std::string request = "\x1b~~A}~G0202612221200}~G3K3Y123}~{data}\x1b~~}";
    std::string payload(2, '\0');
    uint16_t usLen = static_cast<uint16_t>(request.size());
    memcpy(payload.data(), &usLen, 2);
    send(RSD_AUTHENTICATE, payload + request);
    EXPECT_EQ(CallRexx(RSDRESET, {}), "0");
    {
        qvt::test::HostLock lock;
        if (msgheader *answer = DEQUEUEMSG(&other->rmqInternal, other, 1, "test", __LINE__))
            RETMSG(answer, other, 1, "test", __LINE__);
    }
    // A peer that leaves without reading its answers.
    close(peer);
    EXPECT_EQ(CallRexx(RSDBLOCKWAIT, {"0"}), "0");
    // The unload routine: the service thread, the process, its port and
    // its bus go.
    RxrUnload();
    EXPECT_EQ(gprProcNode, nullptr);
    RETPROCNODE(other);

    const HostState after = HostState::Now();
    EXPECT_EQ(after.dispositions, before.dispositions);
    EXPECT_EQ(after.blocked, before.blocked);
    EXPECT_EQ(after.mask, before.mask);
    EXPECT_EQ(after.locale, before.locale);
    EXPECT_EQ(after.numeric, before.numeric);
    EXPECT_EQ(after.cwd, before.cwd);
    EXPECT_EQ(after.fds, before.fds) << "descriptors left open or closed";
    struct stat st{};
    EXPECT_NE(lstat(busPath.c_str(), &st), 0) << "the bus socket went with the process";
    unsetenv("QVTRXR_COM1");
    unsetenv("QVTKZM_BUS");
}

} // namespace
