// The RSD simulator (build/bin/rsdsim) as a test fixture: one simulator on a
// fresh pseudo-terminal per object, in a temporary directory of its own that
// holds the link to the device (com1), the frame log (log) and the control
// socket (ctl).  The simulator is stopped when the object goes away.
//
//   RsdSim sim;
//   sim.start({}, {"Q:data=X"});              // options, rules
//   ... QVTRXR_COM1=sim.devicePath() ...
//   sim.rule("X:status=020"); sim.hangup();   // between calls
//   sim.unplug(); ... sim.replug();            // the device away, and back
//   auto frames = sim.framesReceived();        // raw bytes, one per frame
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvt::test {

// The authentication code rsdsim answers an A frame with: the first 8 bytes
// of HMAC-SHA256(key, frame) as 16 upper-case hex characters.  frame runs
// from its ESC to the end of its trailer.
std::string RsdSimMac(const std::string &key, const std::string &frame);

// The 32 answer characters of rsdsim's sign-on reply: the first 16 bytes of
// SHA-256(frame) in upper-case hex.
std::string RsdSimAnswer(const std::string &frame);

class RsdSim {
public:
    static constexpr const char *kDefaultKey = "rsdsim-key";
    static constexpr const char *kDefaultRsdId = "RSD001";

    RsdSim() = default;
    ~RsdSim(); // stops the simulator, removes its directory
    RsdSim(const RsdSim &) = delete;
    RsdSim &operator=(const RsdSim &) = delete;

    // Launches rsdsim with --link, --log, --control and --quiet, the given
    // options (e.g. {"--pace", "--key", "k"}) and one --rule per rule, and
    // waits until the device link exists.  Throws std::runtime_error when the
    // simulator does not come up.
    void start(const std::vector<std::string> &options = {}, const std::vector<std::string> &rules = {});

    // SIGTERM, then waits for the exit (SIGKILL after 5 s).  Returns the
    // wait status, or -1 when nothing was running.  The log stays readable.
    int stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The path the host opens: a link that follows the device across hang-ups.
    const std::string &devicePath() const { return link_; }
    std::string slavePath() const; // where the link points now
    const std::string &dir() const { return dir_; }
    std::string logPath() const { return dir_ + "/log"; }
    std::string controlPath() const { return dir_ + "/ctl"; }

    // One control command; returns the answer line without its newline.
    std::string command(const std::string &line);
    // These throw std::runtime_error unless the answer is "ok".
    void rule(const std::string &text);
    void clear();
    void pace(bool on);
    void hangup(); // returns when the link points to the new device
    // The device taken away as a pulled adapter is: the link is gone (and
    // its pseudo-terminal) when unplug() returns.  replug() returns when the
    // link points to a new device.
    void unplug();
    void replug();
    bool plugged() const; // the link exists
    // Waits until the link is gone, as after a rule's unplug=K; false on
    // time-out.
    bool waitUnplugged(int timeout_ms) const;

    // Every frame received so far, bytes before its ESC included, decoded
    // from the log's complete RX lines; likewise every reply sent.  A frame's
    // line is complete before the first byte of its reply goes out; a reply's
    // line only after its last byte, so wait for it with waitReplies().
    std::vector<std::string> framesReceived() const;
    std::vector<std::string> repliesSent() const;
    // Waits until at least n frames (replies) are logged; false on time-out.
    bool waitFrames(size_t n, int timeout_ms) const;
    bool waitReplies(size_t n, int timeout_ms) const;

private:
    void expectOk(const std::string &line);

    pid_t pid_ = -1;
    std::string dir_;
    std::string link_;
};

} // namespace qvt::test
