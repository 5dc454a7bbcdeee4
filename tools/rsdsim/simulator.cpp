/*
 * Turns bytes from a serial-like line into logged frames and scheduled answers. Bytes read in
 * run() go to the parser, whose callback frame() picks a rule, has a reply planned and queues it;
 * nothing is written until the transmitter runs at the top of the next pass. Control commands
 * change the same rules, pacing and line state from inside that loop, so no locking is needed.
 * Hanging up or unplugging first abandons the partly received frame and drops queued replies, so
 * neither carries over to the next connection.
 */
#include "simulator.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace rsdsim {

namespace {

const char *KindName(const Frame &f)
{
    switch (f.kind) {
    case FrameKind::Command: return "frame";
    case FrameKind::Unrecognised: return "unrecognised bytes";
    case FrameKind::Incomplete: return "incomplete frame";
    }
    return "?";
}

// SIGINT and SIGHUP stay ignored when whoever started us ignores them (a
// background job, nohup); SIGTERM always ends us.
int OpenSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    for (int sig : {SIGINT, SIGHUP}) {
        // Passing a null action only queries the current disposition, so the check changes
        // nothing.
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    // A write to a closed peer then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The signals must be blocked before they can be collected from the descriptor; unblocked,
    // their default action would end the process before run() could clean up.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) throw std::runtime_error("sigprocmask failed");
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

} // namespace

Simulator::Simulator(Options options)
    : options_(std::move(options)),
      pace_(options_.pace),
      rng_(options_.seed ? *options_.seed : std::random_device{}()),
      log_(options_.log ? std::make_unique<FrameLog>(*options_.log) : std::make_unique<FrameLog>()),
      parser_(options_.key,
              FrameParser::Hooks{
                  [this](std::string_view b) { log_->rx(b); },
                  [this] { log_->rxEnd(); },
                  [this](const Frame &f) { frame(f); },
              }),
      transmitter_([this](const std::string &b) { sent(b); })
{
    parser_.setFrameTimeout(std::chrono::milliseconds(options_.frameTimeoutMs));
    // When two options name the same code, the later one wins.
    for (auto &r : options_.rules) rules_[r.code] = r;
    signals_ = OpenSignals();
    if (options_.control)
        control_ = std::make_unique<ControlServer>(*options_.control,
                                                   [this](std::string_view l) { return command(l); });
    // The line comes last: once the link exists everything else is ready.
    device_ = options_.tty ? Device::Tty(*options_.tty) : Device::Pty(options_.link);
}

Simulator::~Simulator()
{
    if (signals_ >= 0) ::close(signals_);
}

void Simulator::trace(const std::string &text) const
{
    if (!options_.quiet) std::fprintf(stderr, "rsdsim: %s\n", text.c_str());
}

// Only this line goes to stdout, while traces go to stderr. The flush matters when stdout is a
// pipe, where the text would otherwise sit in the buffer.
void Simulator::announce()
{
    std::printf("rsdsim: device %s\n", device_->path().c_str());
    std::fflush(stdout);
}

void Simulator::frame(const Frame &f)
{
    std::string what = std::string(KindName(f)) + (f.code ? std::string(" ") + f.code : std::string()) +
                       ", " + std::to_string(f.lineBytes) + " bytes";
    // Returning before the rule lookup means that a broken frame never uses up a one-shot rule.
    if (f.kind == FrameKind::Incomplete) {
        trace("RX " + what + ": dropped");
        return;
    }
    Rule rule;
    // A '*' rule overrides the rule for a specific code and is the only one that can match
    // unrecognised bytes. With one-shot '*' and a rule for 'A', the first 'A' frame uses '*' and
    // the second uses its own rule. Without a match the default-constructed Rule is planned.
    auto it = rules_.find('*');
    if (it == rules_.end() && f.kind == FrameKind::Command) it = rules_.find(f.code);
    if (it != rules_.end()) {
        rule = it->second;
        // The rule was copied out above because erasing destroys the map entry.
        if (rule.once) rules_.erase(it);
    }
    ReplyPlan plan = PlanReply(rule, f, options_.rsdId, pace_, rng_);
    trace("RX " + what + (rule.text.empty() ? std::string() : " (rule " + rule.text + ")") +
          (plan.silent ? ": no answer" : ""));
    if (plan.silent) return;
    // The delay counts from the end of the frame, not from now, so time spent parsing and planning
    // does not lengthen it.
    auto notBefore = f.ended + plan.delay;
    transmitter_.queue(std::move(plan), notBefore);
}

void Simulator::sent(const std::string &bytes)
{
    log_->tx(bytes);
    trace("TX " + std::to_string(bytes.size()) + " bytes");
}

void Simulator::hangup()
{
    // The parser and transmitter are emptied while the old line still exists; dropAll() also
    // reports the part of a started reply that was already written.
    parser_.abandon(Clock::now());
    transmitter_.dropAll();
    device_->hangup();
    trace("hung up");
    announce();
}

void Simulator::unplug()
{
    parser_.abandon(Clock::now());
    transmitter_.dropAll();
    device_->unplug();
    trace("unplugged");
}

void Simulator::replug()
{
    device_->replug();
    trace("plugged in again");
    announce();
}

std::string Simulator::command(std::string_view line)
{
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    line = trim(line);
    auto space = line.find_first_of(" \t");
    std::string_view verb = line.substr(0, space);
    // For "  pace  off " the outer trim leaves "pace  off", the verb is "pace", and the second
    // trim reduces the rest to "off".
    std::string_view arg = space == std::string_view::npos ? std::string_view() : trim(line.substr(space));

    if (verb == "rule") {
        Rule r;
        std::string why;
        if (!ParseRule(arg, r, why)) return "error: " + why;
        rules_[r.code] = std::move(r);
        return "ok";
    }
    if (verb == "clear" && arg.empty()) {
        rules_.clear();
        return "ok";
    }
    if (verb == "pace" && (arg == "on" || arg == "off")) {
        // Replies already queued keep the pacing stored in their segments; only frames planned
        // from now on see the change.
        pace_ = arg == "on";
        return "ok";
    }
    if (verb == "hangup" && arg.empty()) {
        if (device_->unplugged()) return "error: the line is unplugged (replug first)";
        try {
            hangup();
        } catch (const std::exception &e) {
            // A failed hang-up also ends the loop, whereas a failed unplug or replug below is only
            // reported.
            quit_ = true;
            return std::string("error: ") + e.what();
        }
        return "ok";
    }
    if ((verb == "unplug" || verb == "replug") && arg.empty()) {
        try {
            if (verb == "unplug") unplug();
            else replug();
        } catch (const std::exception &e) {
            return std::string("error: ") + e.what();
        }
        return "ok";
    }
    if (verb == "quit" && arg.empty()) {
        quit_ = true;
        return "ok";
    }
    if (verb.empty()) return "error: empty command";
    // Known verbs with an unsuitable argument end up here too, such as "quit now" or "pace slow".
    return "error: unknown command \"" + std::string(line) + "\" (rule RULE, clear, pace on|off, hangup, unplug, replug, quit)";
}

void Simulator::readLine(Clock::time_point now)
{
    char buf[16 * 1024];
    // A bounded number of reads per wake-up keeps replies and the control
    // socket served while a long frame streams in.
    for (int i = 0; i < 16; ++i) {
        ssize_t n = ::read(device_->fd(), buf, sizeof buf);
        if (n > 0) {
            // Feeding can call frame() before it returns, so replies may be queued here, but none
            // is written until the next pass.
            parser_.feed(std::string_view(buf, static_cast<size_t>(n)), now);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        device_->lost(); // EOF or EIO: nobody at the other end
        trace("the host closed the line");
        return;
    }
}

int Simulator::run()
{
    announce();
    std::vector<pollfd> fds;
    while (!quit_) {
        auto now = Clock::now();
        // Overdue partial frames are settled before the transmitter runs and before the next
        // deadline is worked out.
        parser_.expire(now);
        if (auto at = device_->recheckAt(); at && now >= *at) device_->recheck();
        auto progress = transmitter_.run(device_->fd(), now, !device_->present());
        if (progress.hangup || progress.unplug) {
            // Bytes already written get up to 500 ms to leave before the line goes away. If a
            // reply asks for both actions, the hang-up wins.
            device_->drain(std::chrono::milliseconds(500));
            if (progress.hangup) hangup();
            else unplug();
            continue;
        }

        // The earliest deadline sets the sleep: with a reply due in 40 ms and a frame timeout in
        // 25 ms, the loop wakes after 25 ms.
        std::optional<Clock::time_point> wake = progress.next;
        for (auto t : {parser_.deadline(), device_->recheckAt()})
            if (t && (!wake || *t < *wake)) wake = t;

        fds.clear();
        fds.push_back({signals_, POLLIN, 0});
        // Each index is taken before its optional entry is added, so two equal neighbours mean
        // that the entry is absent. Without a line but with a watch, lineAt and watchAt are both 1
        // and controlAt is 2.
        const size_t lineAt = fds.size();
        if (device_->present() && device_->fd() >= 0)
            fds.push_back({device_->fd(), static_cast<short>(POLLIN | (progress.wantWritable ? POLLOUT : 0)), 0});
        const size_t watchAt = fds.size();
        if (device_->watchFd() >= 0) fds.push_back({device_->watchFd(), POLLIN, 0});
        const size_t controlAt = fds.size();
        if (control_) {
            fds.push_back({control_->listenFd(), POLLIN, 0});
            for (auto &c : control_->clients()) fds.push_back({c.fd, POLLIN, 0});
        }

        timespec ts{};
        timespec *timeout = nullptr;
        if (wake) {
            // The clock is read again because work was done since the top of the pass, and a
            // deadline already past becomes a zero wait. A remainder of 1.5 s becomes 1 s and
            // 500,000,000 ns. With no deadline the null timeout waits indefinitely.
            auto left = std::max(Clock::duration::zero(), *wake - Clock::now());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &ts;
        }
        int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("ppoll: ") + std::strerror(errno));
        }
        // A timeout needs no handling here, as the top of the loop does whatever fell due.
        if (n == 0) continue;
        now = Clock::now();

        if (fds[0].revents) {
            signalfd_siginfo si{};
            if (::read(signals_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                trace(std::string("ending on ") + strsignal(static_cast<int>(si.ssi_signo)));
                break;
            }
        }
        // POLLOUT alone needs no action: waking is enough for the transmitter to retry.
        if (lineAt < watchAt && (fds[lineAt].revents & (POLLIN | POLLHUP | POLLERR))) readLine(now);
        if (watchAt < controlAt && fds[watchAt].revents) device_->watchEvent();
        if (control_ && controlAt < fds.size()) {
            if (fds[controlAt].revents) control_->accept();
            // The loop walks the polled snapshot, not clients(), so changes to the client list do
            // not disturb it. A quit command stops it before further clients are served.
            for (size_t i = controlAt + 1; i < fds.size() && !quit_; ++i)
                if (fds[i].revents) control_->serve(fds[i].fd);
        }
    }
    // Replies still queued are discarded on exit, but a started one is reported with the bytes it
    // managed to write.
    parser_.abandon(Clock::now());
    transmitter_.dropAll();
    return 0;
}

} // namespace rsdsim
