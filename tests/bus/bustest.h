// What the bus tests share: a private bus directory, an in-process node
// that stands for the RXR process, raw peers that speak frames byte by
// byte, and a way to pump the kernel while something else runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kzmclient.h>
#include <kzmtrace.h>
#include <qvtkzm.h>

#include "kzmbus.h"

namespace bustest {

using Bytes = std::vector<uint8_t>;

// Little-endian writers for hand-made frames.
void Put32(Bytes &b, uint32_t v);
void Put16(Bytes &b, uint16_t v);
uint32_t Get32(const Bytes &b, size_t at);
Bytes Text(const std::string &s); // the bytes of s, with no NUL

// A 38-byte header as a peer writes it.
struct Header {
    std::string eye = "";
    uint32_t    next = 0, sender = 0, receiver = 0;
    uint8_t     priority = 0, requestAck = 0;
    uint32_t    type = 0, handle = 0;
    uint32_t    length = 0;
};
void PutHeader(Bytes &b, const Header &h);
// SEND to `to`: the header with ulLength = payload size unless given.
Bytes SendFrame(uint32_t to, uint32_t type, const Bytes &payload, uint8_t priority = 0);
Bytes LookupFrame(const std::string &name);

// A peer that speaks raw datagrams; everything non-blocking, since the
// kernel answers only when the test pumps it.
class RawPeer {
public:
    explicit RawPeer(const std::string &path);
    // A connection that the kernel counts as a program of its own (made by
    // a child process; see ConnectToBusAsAnotherProgram).
    static RawPeer OfAnotherProgram(const std::string &path);
    RawPeer(RawPeer &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ~RawPeer();
    bool connected() const { return fd_ >= 0; }
    int  fd() const { return fd_; }
    // False when the socket takes nothing now (errno says why).
    bool Send(const Bytes &frame);
    // The next datagram, waiting up to ms; nullopt on none; an empty
    // vector when the kernel closed the connection.
    std::optional<Bytes> Recv(int ms = 0);
    void Close();

private:
    RawPeer() = default;
    int fd_ = -1;
};

// A private directory with the bus path in it, QVTKZM_BUS pointing there,
// a node "RXR" with every trace on.  Publish() makes the node findable.
// The test holds the host lock from SetUp to TearDown, as a caller of the
// kernel does, so the kernel's service thread stays out of its way and the
// test serves the bus itself with Pump(); tests of the service let go.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void  Publish();                 // CREATERECORD "RXRPIDID" (with its NUL)
    void  Unpublish();               // DELETERECORD "RXRPIDID"
    void *Root() const { return *P->nExt.rWinExt.gpgpvBTreeRoot; }
    // Lets the kernel serve its bus once, as a caller's entry or the service
    // has it done; takes nothing from the node's queues.
    void  Pump();
    // Pumps until pred holds or ms pass; answers pred().
    bool  PumpUntil(const std::function<bool()> &pred, int ms = 5000);
    // The next message of the node's internal queue (pumps first).
    msgheader *Take();
    size_t     Queued() const;       // messages in the node's internal queue
    // A peer that has connected and read its HELLO; its pid.
    RawPeer Connect(pid *self = nullptr);

    static bool                     TraceHas(const std::string &part);
    static size_t                   TraceCount(const std::string &part);
    static kzm::BusStatistics       Stats() { return kzm::GetBusStatistics(); }

    std::string dir;  // private: mode 0700
    std::string path; // dir + "/bus"
    procnode   *P = nullptr;
    size_t      baseline = 0; // live messages before the test
};

// A program run to its end while pump runs over and over (pump the kernel
// and answer what arrived); environment: ours plus
// extraEnv ("NAME=value"); standard input: ours, or a pipe that holds
// input and then ends.
struct ProcessRun {
    int         status = -1; // exit code; -1 when it did not end in time or died of a signal
    std::string out, err;
    double      seconds = 0;
};
ProcessRun RunPumping(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
                      const std::function<void()> &pump, int timeoutMs = 20000,
                      const std::optional<std::string> &input = std::nullopt);

// Runs fn in a child process; answers its exit code (or 128 + signal).
// pump runs in the parent until the child ends.
int InChild(const std::function<int()> &fn, const std::function<void()> &pump);

} // namespace bustest
