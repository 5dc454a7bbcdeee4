/*
 * Cuts a byte stream into frames with a state machine that takes one byte at a time, so a frame
 * may be split across feed() calls at any point. Bytes are collected in two buffers: one for the
 * log, which gets everything, and one for the digest, which gets only the frame itself. flush()
 * hands both on, and endLine() closes the log line, reports a Frame through the hooks and returns
 * to Idle. For frames that stall, the caller asks deadline() and then calls expire().
 */
#include "frames.h"

#include <cstring>

namespace rsdsim {

namespace {

constexpr char ESC = '\x1b';
// Buffers are passed on at this size, so a long frame is never held whole.
constexpr size_t kFlushAt = 16 * 1024;

// strchr also finds the terminating NUL, so a zero byte has to be excluded first.
bool IsCode(char c) { return c != 0 && std::strchr("X1QPNOA", c) != nullptr; }
bool HasValue(char c) { return c == 'Q' || c == 'P' || c == 'N' || c == 'O'; }
bool HasBody(char c) { return c == '1' || c == 'A'; }

} // namespace

FrameParser::FrameParser(std::string key, Hooks hooks)
    : hooks_(std::move(hooks)), digest_(std::move(key))
{
}

void FrameParser::feed(std::string_view bytes, Clock::time_point now)
{
    // One time serves the whole call: each frame that ends in it carries this time.
    now_ = now;
    last_ = now;
    for (char c : bytes) step(c);
    flush();
}

// An unfinished start or junk is given kSilence after the last input. A value or body waits
// frameTimeout_, or without limit when that is not positive.
std::optional<Clock::time_point> FrameParser::deadline() const
{
    switch (state_) {
    case State::Idle:
        return std::nullopt;
    case State::Prefix:
    case State::Header:
    case State::Junk:
        return last_ + kSilence;
    case State::Value:
    case State::Body:
        if (frameTimeout_.count() > 0) return last_ + frameTimeout_;
        return std::nullopt;
    }
    return std::nullopt;
}

void FrameParser::expire(Clock::time_point now)
{
    auto due = deadline();
    // Calling too early, or while idle, changes nothing.
    if (!due || now < *due) return;
    now_ = now;
    std::string held = std::move(hold_);
    hold_.clear();
    if (state_ == State::Value || state_ == State::Body) {
        // Held bytes turned out to be data, so they count towards the frame as well as the log.
        for (char c : held) emit(c);
        endLine(FrameKind::Incomplete);
    } else {
        log(held);
        endLine(FrameKind::Unrecognised);
    }
}

void FrameParser::abandon(Clock::time_point now)
{
    // Nothing has begun, so no frame is reported.
    if (state_ == State::Idle) return;
    now_ = now;
    log(hold_);
    hold_.clear();
    endLine(FrameKind::Incomplete);
}

void FrameParser::step(char c)
{
    switch (state_) {
    case State::Idle:
    case State::Prefix:
        // Noise before an ESC shares the log line of the frame that follows, but stays out of
        // header_ and so out of the digest.
        log(c);
        if (c == ESC) {
            header_.assign(1, ESC);
            state_ = State::Header;
        } else {
            state_ = State::Prefix;
        }
        break;
    case State::Header:
        log(c);
        header_.push_back(c);
        headerStep();
        break;
    case State::Value:
        // A value is printable text; an ESC in it means the host gave up on
        // this frame and started the next one.
        if (c == ESC) {
            endLine(FrameKind::Incomplete);
            log(c);
            header_.assign(1, ESC);
            state_ = State::Header;
            break;
        }
        emit(c);
        if (c == '}') endLine(FrameKind::Command);
        break;
    case State::Body:
        bodyStep(c);
        break;
    case State::Junk:
        junkStep(c);
        break;
    }
}

void FrameParser::headerStep()
{
    // The length tells which position the new byte fills. ESC "~~X}" is complete at 5 bytes, while
    // ESC "~~Q}~{" needs 7 before its value starts.
    const size_t n = header_.size();
    const char c = header_.back();
    bool ok = false;
    switch (n) {
    case 2:
    case 3: ok = c == '~'; break;
    case 4: ok = IsCode(c); break;
    case 5: ok = c == '}'; break;
    case 6: ok = c == '~'; break;
    case 7: ok = c == '{'; break;
    default: ok = false; break;
    }
    if (!ok) {
        if (c == ESC) {
            // What came before is only noise in front of this ESC.
            header_.assign(1, ESC);
        } else {
            header_.clear();
            state_ = State::Junk;
        }
        return;
    }
    if (n < 5) return;
    code_ = header_[3];
    if (n == 5) {
        if (code_ == 'X') {
            beginFrame();
            endLine(FrameKind::Command);
        } else if (HasBody(code_)) {
            beginFrame();
            state_ = State::Body;
        }
        return; // Q P N O: "~{" still to come
    }
    if (n == 7 && HasValue(code_)) {
        beginFrame();
        state_ = State::Value;
    }
}

void FrameParser::beginFrame()
{
    digest_.begin();
    hashing_ = true;
    // The header was logged as it arrived, so it goes straight to the digest buffer; emit() would
    // log it twice.
    pendingHash_ = header_;
    frameBytes_ = header_.size();
    header_.clear();
}

// Inside a 1 or A frame: ESC "~~}" closes it, ESC "~~" code "}" means a new
// frame began before this one was finished.  Everything else is data.
void FrameParser::bodyStep(char c)
{
    // hold_ keeps a possible marker out of log and digest until it is clear whether it is data,
    // the close or a new frame.
    if (hold_.empty()) {
        if (c == ESC) hold_.push_back(c);
        else emit(c);
        return;
    }
    hold_.push_back(c);
    const size_t n = hold_.size();
    if ((n == 2 || n == 3) && c == '~') return;
    if (n == 4) {
        if (c == '}') {
            // The closing marker belongs to the frame and is hashed with it.
            for (char h : hold_) emit(h);
            hold_.clear();
            endLine(FrameKind::Command);
            return;
        }
        if (IsCode(c)) return;
    }
    if (n == 5 && c == '}') {
        restartAtHeld(FrameKind::Incomplete);
        return;
    }
    // No marker after all: the earlier bytes are data, and c is looked at again because it may be
    // an ESC itself. In ESC "~" ESC "~~}" the first two bytes become data and the rest still
    // closes the frame.
    hold_.pop_back();
    for (char h : hold_) emit(h);
    hold_.clear();
    bodyStep(c);
}

void FrameParser::restartAtHeld(FrameKind ended)
{
    // endLine() clears hold_ and the state, so the held start is saved first and set up again
    // afterwards. Logging it after endLine() puts it on the new frame's line.
    std::string next = std::move(hold_);
    hold_.clear();
    endLine(ended);
    log(next);
    header_ = next;
    state_ = State::Header;
    // Judges the five bytes at once, since a held ESC "~~X}" is already a complete frame.
    headerStep();
}

void FrameParser::junkStep(char c)
{
    if (hold_.empty()) {
        if (c == ESC) hold_.push_back(c);
        else log(c);
        return;
    }
    hold_.push_back(c);
    const size_t n = hold_.size();
    if ((n == 2 || n == 3) && c == '~') return;
    // Unlike in a body, "}" in fourth place means nothing here; only the start of a new frame ends
    // junk.
    if (n == 4 && IsCode(c)) return;
    if (n == 5 && c == '}') {
        restartAtHeld(FrameKind::Unrecognised);
        return;
    }
    hold_.pop_back();
    log(hold_);
    hold_.clear();
    junkStep(c);
}

void FrameParser::log(char c)
{
    pendingLog_.push_back(c);
    ++lineBytes_;
    if (pendingLog_.size() >= kFlushAt) flush();
}

void FrameParser::log(std::string_view bytes)
{
    for (char c : bytes) log(c);
}

void FrameParser::emit(char c)
{
    log(c);
    if (hashing_) {
        pendingHash_.push_back(c);
        ++frameBytes_;
        if (pendingHash_.size() >= kFlushAt) flush();
    }
}

void FrameParser::flush()
{
    if (!pendingLog_.empty()) {
        hooks_.logBytes(pendingLog_);
        pendingLog_.clear();
    }
    if (!pendingHash_.empty()) {
        digest_.update(pendingHash_);
        pendingHash_.clear();
    }
}

void FrameParser::endLine(FrameKind kind)
{
    // Must come first: the log needs these bytes before its line ends, and the digest before
    // finish().
    flush();
    hooks_.lineEnd();
    Frame f;
    f.kind = kind;
    f.code = kind == FrameKind::Unrecognised ? 0 : code_;
    f.lineBytes = lineBytes_;
    f.frameBytes = frameBytes_;
    f.ended = now_;
    // Other kinds get no answer or mac; what they left in the digest is cleared by the next
    // beginFrame().
    if (kind == FrameKind::Command) {
        auto r = digest_.finish();
        f.answer = std::move(r.answer);
        f.mac = std::move(r.mac);
    }
    state_ = State::Idle;
    hashing_ = false;
    header_.clear();
    hold_.clear();
    code_ = 0;
    lineBytes_ = 0;
    frameBytes_ = 0;
    // Called last, so the hook finds the parser already reset.
    hooks_.frame(f);
}

} // namespace rsdsim
