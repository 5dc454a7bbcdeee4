// The client side of the local bus.  It shares the frame code with the
// kernel and nothing else: it never touches the kernel's state, even in a
// process that has a kernel of its own.
#include "kzmclient.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <random>
#include <utility>

#include "kzmbusframe.h"
#include "kzmbusgroup.h"
#include "kzmbuspath.h"

namespace kzm::bus {

using Clock = std::chrono::steady_clock;

// Connects a program to the kernel's socket and turns the frames exchanged there into calls that
// return or throw. Connect checks the place and the listening process before it hands out a
// Client. A request then takes a fresh id, is written, and waits in AwaitAnswer, which reads
// frames until one answers that id. ReadFrame does the reading for every call and sorts what
// comes: the greeting into pid_, messages into inbox_, and verdicts into the single set of answer
// fields, which the next verdict overwrites.
Client::Client(int fd, std::string path, std::chrono::milliseconds timeout)
    : fd_(fd), path_(std::move(path)), timeout_(timeout)
{
    // One byte over the limit: a frame of kMaxFrame + 1 bytes reaches DecodeFrame at its true
    // length, and a longer one sets MSG_TRUNC in ReadFrame.
    buf_.resize(kMaxFrame + 1);
}

Client::Client(Client &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), timeout_(other.timeout_),
      pid_(other.pid_), inbox_(std::move(other.inbox_)), buf_(std::move(other.buf_)),
      answerOp_(other.answerOp_), answerId_(other.answerId_), answerStatus_(other.answerStatus_),
      answerReason_(std::move(other.answerReason_)), answerData_(std::move(other.answerData_)),
      nextId_(other.nextId_), outstanding_(std::move(other.outstanding_)),
      forgotten_(std::move(other.forgotten_)), unanswered_(std::move(other.unanswered_))
{
}

Client &Client::operator=(Client &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        timeout_ = other.timeout_;
        pid_ = other.pid_;
        inbox_ = std::move(other.inbox_);
        buf_ = std::move(other.buf_);
        answerOp_ = other.answerOp_;
        answerId_ = other.answerId_;
        answerStatus_ = other.answerStatus_;
        answerReason_ = std::move(other.answerReason_);
        answerData_ = std::move(other.answerData_);
        nextId_ = other.nextId_;
        outstanding_ = std::move(other.outstanding_);
        forgotten_ = std::move(other.forgotten_);
        unanswered_ = std::move(other.unanswered_);
    }
    return *this;
}

Client::~Client()
{
    if (fd_ < 0)
        return;
    // A connection closed with frames unread is reset, and the kernel could
    // lose what this client sent last: read what has come first.
    while (recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT) > 0) {
    }
    close(fd_);
}

namespace {

// What a POST can carry: a record name of 1 to kMaxNameLength bytes and a
// payload of at most kMaxPayload.
void CheckPostable(std::string_view name, std::span<const uint8_t> payload)
{
    // Checked before an id is taken or a frame built, so a bad request leaves the connection as it
    // was.
    if (name.empty() || name.size() > kMaxNameLength)
        throw Error(Errc::BadRequest, "a record name has 1 to " +
                                          std::to_string(kMaxNameLength) + " bytes");
    if (payload.size() > kMaxPayload)
        throw Error(Errc::BadRequest, "a payload has at most " + std::to_string(kMaxPayload) +
                                          " bytes, not " + std::to_string(payload.size()));
}

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// "no bus at PATH (how PATH was chosen): why".
[[noreturn]] void NoBus(const std::string &path, const std::string &origin, const std::string &why)
{
    // origin is empty when the caller named the path itself; the part in parentheses is then left
    // out.
    throw Error(Errc::NoBus, "no bus at " + path + (origin.empty() ? "" : " (" + origin + ")") + ": " + why);
}

// What is at the path before anything is sent there: the directory must be
// this user's and closed to writers other than the user, so that no one
// else can have put a socket there, and the socket must be the user's.  Or
// the bus is another user's, let open to a group of this user's
// (QVTKZM_BUS_GROUP): the directory is that user's, closed to writers as
// before and searchable by the group, and the socket is that user's and
// of that group.  Answers whose bus it is.
BusPlace CheckServerPlace(const std::string &path, const std::string &origin)
{
    std::string dir = DirectoryOf(path);
    BusPlace place;
    std::string why = CheckBusDirectory(dir, &place);
    if (why == "does not exist")
        NoBus(path, origin, "nothing is listening there: its directory " + dir + " does not exist");
    if (!why.empty())
        NoBus(path, origin, "its directory " + dir + " is refused: it " + why);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        int e = errno;
        if (e == ENOENT)
            NoBus(path, origin, "nothing is listening there: there is no socket");
        NoBus(path, origin, std::string("cannot be examined: ") + std::strerror(e));
    }
    if (!S_ISSOCK(st.st_mode))
        NoBus(path, origin, "it is not a socket");
    if (!place.viaGroup && st.st_uid != geteuid())
        NoBus(path, origin, "the socket is refused: it belongs to uid " + std::to_string(st.st_uid) +
                                ", not to this user (uid " + std::to_string(geteuid()) + ")");
    if (place.viaGroup && st.st_uid != place.owner)
        NoBus(path, origin, "the socket is refused: it belongs to uid " + std::to_string(st.st_uid) +
                                ", not to the owner of its directory (uid " +
                                std::to_string(place.owner) + ")");
    if (place.viaGroup && (st.st_gid != place.group || (st.st_mode & S_IWOTH) != 0))
        NoBus(path, origin, "the socket is refused: it is not of the directory's group " +
                                GroupText(place.group) + " alone (its group is " +
                                GroupText(st.st_gid) + ", its mode " + ModeText(st.st_mode) + ")");
    return place;
}

// The process that listens must run as the bus's owner: this user, or for
// a bus let open to a group, the owner of its directory.  Only then is it
// that user's kernel and not someone who made the socket in its place.
void CheckServerCredentials(int fd, const std::string &path, const std::string &origin,
                            const BusPlace &place)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        int e = errno;
        close(fd);
        NoBus(path, origin, std::string("the server's credentials cannot be read: ") + std::strerror(e));
    }
    const uid_t owner = place.viaGroup ? place.owner : geteuid();
    if (cred.uid != owner) {
        close(fd);
        NoBus(path, origin, "the server is refused: it runs as uid " + std::to_string(cred.uid) +
                                " (pid " + std::to_string(cred.pid) + "), not as " +
                                (place.viaGroup ? "the owner of the bus" : "this user") + " (uid " +
                                std::to_string(owner) + ")");
    }
}

} // namespace

Client Client::Connect(Options options)
{
    std::string path = ResolveBusName(options.path);
    std::string origin;
    if (path != options.path)
        origin = "the bus of the service " + options.path;
    if (path.empty()) {
        std::optional<std::string> env = DefaultPath();
        if (!env)
            throw Error(Errc::NoBus, "the bus is switched off (QVTKZM_BUS=off)");
        path = *env;
        origin = DefaultPathOrigin();
        if (path.empty())
            throw Error(Errc::NoBus, "no bus: it has no place (" + origin + ")");
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        throw Error(Errc::NoBus, "bus path too long for a socket: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const BusPlace place = CheckServerPlace(path, origin);

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Error(Errc::System, std::string("socket: ") + std::strerror(errno));
    // A Unix socket's connect sleeps while the kernel's queue of connections
    // is full, for as long as the send time limit allows, and then answers
    // EAGAIN: that limit is the client's.
    const Clock::time_point deadline = Clock::now() + options.timeout;
    int rc;
    int e = 0;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            rc = -1;
            e = EAGAIN;
            break;
        }
        timeval tv{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        e = errno;
        if (rc == 0 || e != EINTR)
            break;
    }
    if (rc != 0) {
        close(fd);
        if (e == ENOENT)
            NoBus(path, origin, "nothing is listening there: there is no socket");
        if (e == ECONNREFUSED)
            NoBus(path, origin, "nothing is listening there: a stale socket, whose kernel has ended");
        if (e == EAGAIN || e == EINPROGRESS)
            throw Error(Errc::Busy,
                        "bus " + path + ": busy: the kernel's queue of connections stayed full for " +
                            std::to_string(options.timeout.count()) +
                            " ms (it serves as many peers as it will, or its process is busy)",
                        Status::Busy);
        NoBus(path, origin, std::string("cannot connect: ") + std::strerror(e));
    }
    CheckServerCredentials(fd, path, origin, place);
    return Client(fd, std::move(path), options.timeout);
}

void Client::Fail(Errc code, const std::string &what, Status status, const std::string &reason)
{
    throw Error(code, "bus " + path_ + ": " + what, status, reason);
}

// Waiting, Busy and QueueFull describe a passing state and become Errc::Busy, which lets a caller
// tell a refusal worth repeating from a final one. The status itself goes along in either case.
void Client::FailRefused(const std::string &what, Status status, const std::string &reason)
{
    std::string text = what + ": " + StatusText(status) + (reason.empty() ? "" : " (" + reason + ")");
    bool busy = status == Status::Waiting || status == Status::Busy || status == Status::QueueFull;
    Fail(busy ? Errc::Busy : Errc::Refused, text, status, reason);
}

bool Client::ReadFrame(Clock::time_point deadline)
{
    if (fd_ < 0)
        Fail(Errc::Closed, "the connection is closed");
    bool reset = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Round up, so that a wait of less than a millisecond still waits.
        int wait = deadline == Clock::time_point::max()
                       ? -1
                       : static_cast<int>(std::max<int64_t>(0, left.count() + 1));
        pollfd pfd{fd_, POLLIN, 0};
        int n = poll(&pfd, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(Errc::System, std::string("poll: ") + std::strerror(errno));
        if (n == 0) {
            if (Clock::now() >= deadline)
                return false;
            continue;
        }
        iovec iov{buf_.data(), buf_.size()};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t got = recvmsg(fd_, &mh, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // A reset is reported ahead of what was queued before it (the
        // kernel's last answer); the next read returns that.
        if (got < 0 && errno == ECONNRESET && !reset) {
            reset = true;
            continue;
        }
        if (got <= 0) {
            int e = got < 0 ? errno : 0;
            close(fd_);
            fd_ = -1;
            Fail(Errc::Closed, e == 0 ? std::string("the kernel closed the connection")
                                      : std::string("connection lost: ") + std::strerror(e));
        }
        if (mh.msg_flags & MSG_TRUNC)
            Fail(Errc::Protocol, "the kernel sent a frame larger than the bus carries");

        Frame f;
        Status s = DecodeFrame(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(got)), f);
        if (s != Status::Ok)
            Fail(Errc::Protocol, "unreadable frame from the kernel: " + StatusText(s));
        switch (f.op) {
        case OP_HELLO:
            if (f.version != kVersion)
                Fail(Errc::Protocol,
                     "the kernel speaks bus version " + std::to_string(f.version));
            pid_ = f.target;
            break;
        case OP_MESSAGE: {
            Message m;
            m.type = f.header.type;
            m.sender = f.header.sender;
            m.receiver = f.header.receiver;
            m.priority = f.header.priority;
            m.requestAck = f.header.requestAck;
            m.inReplyTo = f.id;
            // The answer to a request given up (timed out, forgotten) must
            // never pass for the answer to a later one.
            if (f.id != 0 && forgotten_.contains(f.id))
                break;
            m.payload.assign(f.bytes.begin(), f.bytes.end());
            inbox_.push_back(std::move(m));
            break;
        }
        case OP_STATUS: {
            std::string reason(f.reason.begin(), f.reason.end());
            if (f.answered == 0) {
                Status st = static_cast<Status>(f.status);
                close(fd_);
                fd_ = -1;
                FailRefused(st == Status::Busy ? "busy: the kernel closed the connection"
                                               : "the kernel closed the connection",
                            st, reason);
            }
            // No answer will come to a request taken earlier: kept for
            // AwaitReply, and never read as the verdict of another request.
            if (static_cast<Status>(f.status) == Status::Unanswered) {
                if (outstanding_.contains(f.id))
                    unanswered_[f.id] = std::move(reason);
                break;
            }
            answerOp_ = f.answered;
            answerId_ = f.id;
            answerStatus_ = static_cast<Status>(f.status);
            answerReason_ = std::move(reason);
            answerData_.clear();
            break;
        }
        case OP_REPORT:
        case OP_FOUND:
            answerOp_ = f.op == OP_REPORT ? OP_QUERY : OP_LOOKUP;
            answerId_ = f.id;
            answerStatus_ = Status::Ok;
            answerReason_.clear();
            answerData_.assign(f.bytes.begin(), f.bytes.end());
            break;
        default:
            Fail(Errc::Protocol, "the kernel sent op " + std::to_string(f.op));
        }
        return true;
    }
}

void Client::FailUngreeted()
{
    Fail(Errc::Busy,
         "busy: the kernel has not taken the connection within " + std::to_string(timeout_.count()) +
             " ms (it serves as many programs as it will, and this one waited its turn; or its "
             "process does not run)",
         Status::Busy);
}

void Client::AwaitAnswer(uint8_t op, uint32_t id)
{
    AwaitAnswer(op, id, Clock::now() + timeout_);
}

void Client::AwaitAnswer(uint8_t op, uint32_t id, Clock::time_point deadline)
{
    for (answerOp_ = 0; answerOp_ == 0 || answerId_ != id;) {
        // One that answers another request (given up on) is dropped.
        answerOp_ = 0;
        if (ReadFrame(deadline))
            continue;
        if (!pid_)
            FailUngreeted();
        Fail(Errc::Timeout, "no answer from the kernel within " + std::to_string(timeout_.count()) +
                                " ms (its process is busy, or does not run)");
    }
    if (answerOp_ != op)
        Fail(Errc::Protocol, "the kernel answered op " + std::to_string(answerOp_) +
                                 " where op " + std::to_string(op) + " was asked");
}

void Client::Write(const std::vector<uint8_t> &frame)
{
    if (fd_ < 0)
        Fail(Errc::Closed, "the connection is closed");
    // Nothing is sent before the kernel has taken the connection: one that
    // waits to be accepted and is given up at the time limit must leave no
    // request behind for the kernel to take later, when its sender has been
    // told that it was not.
    if (!pid_)
        Pid();
    Clock::time_point deadline = Clock::now() + timeout_;
    for (;;) {
        if (send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET) {
            // The kernel closed the connection, most often after it said
            // why (busy): what it sent is still to be read.
            const int e = errno;
            ReadLastWords();
            Fail(Errc::Closed, std::string("send: ") + std::strerror(e));
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            Fail(Errc::System, std::string("send: ") + std::strerror(errno));
        // The kernel has not read what was sent before: wait for room.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            Fail(Errc::Timeout, "the kernel takes nothing (its process is busy, or does not run)");
        pollfd pfd{fd_, POLLOUT, 0};
        poll(&pfd, 1, static_cast<int>(left.count()));
    }
}

void Client::ReadLastWords()
{
    try {
        while (fd_ >= 0 && ReadFrame(Clock::now())) {
        }
    } catch (const Error &e) {
        if (e.code() != Errc::Closed)
            throw;
    }
}

pid Client::Pid()
{
    Clock::time_point deadline = Clock::now() + timeout_;
    while (!pid_) {
        if (!ReadFrame(deadline))
            FailUngreeted();
    }
    return *pid_;
}

std::optional<std::vector<uint8_t>> Client::Lookup(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        throw Error(Errc::BadRequest, "a record name has 1 to " +
                                          std::to_string(kMaxNameLength) + " bytes");
    std::vector<uint8_t> frame;
    const uint32_t id = NextId();
    EncodeLookup(frame, std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t *>(name.data()), name.size()), id);
    Write(frame);
    AwaitAnswer(OP_LOOKUP, id);
    // An unknown name is an ordinary result here, not an error. A record that exists but is empty
    // gives an empty vector, so the two can be told apart.
    if (answerStatus_ == Status::NotFound)
        return std::nullopt;
    if (answerStatus_ != Status::Ok)
        FailRefused("lookup refused", answerStatus_, answerReason_);
    return answerData_;
}

std::string Client::Query()
{
    std::vector<uint8_t> frame;
    const uint32_t id = NextId();
    EncodeQuery(frame, id);
    Write(frame);
    AwaitAnswer(OP_QUERY, id);
    if (answerStatus_ != Status::Ok)
        FailRefused("the query refused", answerStatus_, answerReason_);
    return std::string(answerData_.begin(), answerData_.end());
}

std::string Client::SetLogLevel(uint8_t level)
{
    std::vector<uint8_t> frame;
    const uint32_t id = NextId();
    EncodeLog(frame, level, id);
    Write(frame);
    AwaitAnswer(OP_LOG, id);
    if (answerStatus_ != Status::Ok)
        FailRefused("the log level refused", answerStatus_, answerReason_);
    return answerReason_;
}

namespace {

// The hint of a busy verdict's reason, "retry_us=N" and maybe more fields;
// 0 when it has none (a kernel that gives none, or another reason).
uint32_t HintedMicros(const std::string &reason)
{
    static constexpr std::string_view kKey = "retry_us=";
    for (size_t at = 0; at < reason.size();) {
        size_t end = reason.find(' ', at);
        if (end == std::string::npos)
            end = reason.size();
        std::string_view field(reason.data() + at, end - at);
        if (field.starts_with(kKey)) {
            uint32_t us = 0;
            auto [ptr, ec] = std::from_chars(field.data() + kKey.size(), field.data() + field.size(), us);
            return ec == std::errc() && ptr == field.data() + field.size() ? us : 0;
        }
        at = end + 1;
    }
    return 0;
}

// How long to wait before asking again: the kernel's hint and up to a tenth
// more, so that programs told alike do not all come back at once (never
// less: the kernel holds a room a little past the hint, and one asked for
// too early is one more refusal); without a hint, a back-off drawn at
// random up to a limit that doubles from 1 ms to 100 ms with each refusal.
Clock::duration BackOff(uint32_t hintMicros, unsigned refusals)
{
    thread_local std::minstd_rand rng(std::random_device{}());
    if (hintMicros > 0) {
        std::uniform_int_distribution<int64_t> spread(hintMicros, hintMicros * 33LL / 32);
        return std::chrono::microseconds(spread(rng));
    }
    const int64_t most = 1000LL << std::min(refusals, 7u);
    std::uniform_int_distribution<int64_t> spread(most / 2, std::min<int64_t>(most, 100000));
    return std::chrono::microseconds(spread(rng));
}

bool IsBusy(Status s) { return s == Status::Waiting || s == Status::QueueFull; }

// A request is asked again only when this much of its time limit is left
// after the wait: the kernel's verdict comes at once, but a loaded machine
// may take a while to deliver it, and a busy verdict is the better answer
// than a time limit passed waiting for the next one.
constexpr auto kVerdictAllowance = std::chrono::milliseconds(50);

} // namespace

bool Client::TryAgain(Clock::time_point deadline, unsigned &refusals)
{
    if (!IsBusy(answerStatus_))
        return false;
    const Clock::time_point at = Clock::now() + BackOff(HintedMicros(answerReason_), refusals++);
    if (at + kVerdictAllowance >= deadline)
        return false;
    timespec ts{};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    // steady_clock is CLOCK_MONOTONIC: the wait ends at that time, whatever
    // signals come meanwhile.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return true;
}

void Client::Send(pid to, uint32_t type, std::span<const uint8_t> payload, uint8_t priority)
{
    if (payload.size() > kMaxPayload)
        throw Error(Errc::BadRequest, "a payload has at most " + std::to_string(kMaxPayload) +
                                          " bytes, not " + std::to_string(payload.size()));
    WireHeader h{};
    h.receiver = to;
    h.priority = priority;
    h.type = type;
    h.length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> frame;
    const Clock::time_point deadline = Clock::now() + timeout_;
    for (unsigned refusals = 0;;) {
        const uint32_t id = NextId();
        EncodeSend(frame, to, h, payload, id);
        Write(frame);
        AwaitAnswer(OP_SEND, id, deadline);
        if (!TryAgain(deadline, refusals))
            break;
    }
    if (answerStatus_ != Status::Ok)
        FailRefused("message of type " + std::to_string(type) + " to pid " + std::to_string(to) +
                        " refused",
                    answerStatus_, answerReason_);
}

void Client::Post(std::string_view name, uint32_t type, std::span<const uint8_t> payload, bool wait)
{
    CheckPostable(name, payload);
    WireHeader h{};
    h.type = type;
    h.length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> frame;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(name.data()), name.size());
    const Clock::time_point deadline = Clock::now() + timeout_;
    for (unsigned refusals = 0;;) {
        const uint32_t id = NextId();
        EncodePost(frame, bytes, h, payload, !wait, id);
        // Without a verdict the greeting that Write waits for is all there
        // is to know: the kernel took the connection, and reads the frame.
        Write(frame);
        if (!wait)
            return;
        AwaitAnswer(OP_POST, id, deadline);
        if (!TryAgain(deadline, refusals))
            break;
    }
    CheckPosted(name, type);
}

void Client::CheckPosted(std::string_view name, uint32_t type)
{
    // Gets words of its own because the caller gave a name, not a pid; the other statuses share
    // the usual text.
    if (answerStatus_ == Status::NotFound)
        Fail(Errc::Refused, "no record \"" + std::string(name) + "\" names a process", answerStatus_);
    if (answerStatus_ != Status::Ok)
        FailRefused("message of type " + std::to_string(type) + " refused", answerStatus_,
                    answerReason_);
}

Posted Client::PostForReply(std::string_view name, uint32_t type, std::span<const uint8_t> payload)
{
    CheckPostable(name, payload);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(name.data()), name.size());
    WireHeader h{};
    h.type = type;
    h.length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> lookup, post;
    const Clock::time_point deadline = Clock::now() + timeout_;
    for (unsigned refusals = 0;;) {
        const uint32_t lookupId = NextId();
        const uint32_t postId = NextId();
        EncodeLookup(lookup, bytes, lookupId);
        EncodePost(post, bytes, h, payload, false, postId);
        // Outstanding before it is sent: the answer may come with the verdict.
        outstanding_.insert(postId);
        try {
            Write(lookup);
            Write(post);
            // Both answers are read before either counts, so that none is
            // left behind for a later request.
            AwaitAnswer(OP_LOOKUP, lookupId, deadline);
            const Status found = answerStatus_;
            const std::vector<uint8_t> record = answerData_;
            AwaitAnswer(OP_POST, postId, deadline);
            pid receiver = 0;
            if (found == Status::Ok && answerStatus_ == Status::Ok && record.size() != sizeof receiver)
                answerStatus_ = Status::NotFound;
            if (found == Status::Ok && TryAgain(deadline, refusals)) {
                Forget(postId); // refused: no answer will come for it
                continue;
            }
            CheckPosted(name, type);
            std::memcpy(&receiver, record.data(), sizeof receiver);
            return Posted{postId, receiver};
        } catch (...) {
            Forget(postId);
            throw;
        }
    }
}

void Client::Forget(uint32_t id)
{
    if (outstanding_.erase(id) == 0)
        return;
    // Answers come late by one device exchange or a few, not by thousands
    // of requests: the oldest are let go.
    if (forgotten_.size() >= 1024)
        forgotten_.erase(forgotten_.begin());
    forgotten_.insert(id);
    std::erase_if(inbox_, [id](const Message &m) { return m.inReplyTo == id; });
    unanswered_.erase(id);
}

std::optional<Message> Client::AwaitReply(const Posted &posted, uint32_t type, Clock::time_point deadline)
{
    for (;;) {
        for (auto it = inbox_.begin(); it != inbox_.end(); ++it)
            if (it->inReplyTo == posted.id && it->sender == posted.receiver && it->type == type) {
                Message m = std::move(*it);
                inbox_.erase(it);
                return m;
            }
        if (auto it = unanswered_.find(posted.id); it != unanswered_.end()) {
            std::string why = std::move(it->second);
            unanswered_.erase(it);
            Fail(Errc::Unanswered, "no answer will come: " + why, Status::Unanswered, why);
        }
        if (!ReadFrame(deadline))
            return std::nullopt;
    }
}

std::optional<Message> Client::Receive(int timeout_ms)
{
    // A negative timeout becomes the largest time point, which ReadFrame turns into an endless
    // poll. With 0 the deadline is due at once, yet a frame already waiting is still read.
    Clock::time_point deadline = timeout_ms < 0 ? Clock::time_point::max()
                                                : Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A frame that is not a message leaves inbox_ empty, so reading goes on until the same
    // deadline.
    while (inbox_.empty()) {
        if (!ReadFrame(deadline))
            return std::nullopt;
    }
    // Takes the oldest message whatever it is, including a reply that AwaitReply has not collected
    // yet.
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
}

} // namespace kzm::bus
