// Splits the byte stream from the host into frames as they arrive.
//
// A frame starts at an ESC.  Its command code says where it ends:
//   X         ESC "~~X}"
//   Q P N O   ESC "~~C}~{" up to and including the next "}"
//   1 A       ESC "~~C}" up to and including the closing ESC "~~}"
// Bytes before the ESC belong to the frame's log line.  Anything else (an
// unknown code, a broken header, bytes with no ESC) is collected until 20 ms
// of silence and reported as unrecognised.  A frame that is cut short by the
// start of a new one (ESC "~~" code "}"), or that stays silent longer than
// the frame time-out when one is set, is reported as incomplete.
//
// Nothing is held whole: bytes go to the log hook and to the digests as they
// are parsed, except the four or five bytes that might still turn out to be
// the start of the next frame.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "digest.h"

namespace rsdsim {

using Clock = std::chrono::steady_clock;

enum class FrameKind {
    Command,      // a complete frame of a known code
    Unrecognised, // bytes that are no frame; the device answers status 099
    Incomplete,   // a frame cut short; the device drops it
};

struct Frame {
    FrameKind kind = FrameKind::Unrecognised;
    char code = 0;             // command code of a Command or Incomplete frame, else 0
    size_t lineBytes = 0;      // bytes logged on its line, bytes before the ESC included
    size_t frameBytes = 0;     // bytes from its ESC on (Command frames)
    std::string answer;        // sign-on answer text (Command frames)
    std::string mac;           // authentication code (Command frames)
    Clock::time_point ended{}; // when its last byte arrived, or its silence ran out
};

class FrameParser {
public:
    struct Hooks {
        std::function<void(std::string_view)> logBytes; // more bytes of the open line
        std::function<void()> lineEnd;                  // the open line is complete
        std::function<void(const Frame &)> frame;       // called after lineEnd
    };

    FrameParser(std::string key, Hooks hooks);

    // 0 waits for ever for the rest of a started frame.
    void setFrameTimeout(std::chrono::milliseconds timeout) { frameTimeout_ = timeout; }

    void feed(std::string_view bytes, Clock::time_point now);

    // When expire() has something to do, if ever.
    std::optional<Clock::time_point> deadline() const;
    void expire(Clock::time_point now);

    // Ends whatever is open as incomplete (the line went away).
    void abandon(Clock::time_point now);

    static constexpr std::chrono::milliseconds kSilence{20};

private:
    enum class State { Idle, Prefix, Header, Value, Body, Junk };

    void step(char c);
    void headerStep();
    void bodyStep(char c);
    void junkStep(char c);
    // A new frame's opening is in hold_: ends the line being collected as
    // `ended` and starts the new frame with it.
    void restartAtHeld(FrameKind ended);
    void beginFrame();
    void log(char c);
    void log(std::string_view bytes);
    void emit(char c); // log and hash
    void flush();
    void endLine(FrameKind kind);

    Hooks hooks_;
    FrameDigest digest_;
    std::chrono::milliseconds frameTimeout_{0};
    State state_ = State::Idle;
    std::string header_;     // the frame's bytes from its ESC while the header is read
    std::string hold_;       // bytes that may begin a trailer or the next frame
    std::string pendingLog_; // parsed but not yet handed to the log hook
    std::string pendingHash_;
    bool hashing_ = false;
    char code_ = 0;
    size_t lineBytes_ = 0;
    size_t frameBytes_ = 0;
    Clock::time_point now_{};
    Clock::time_point last_{};
};

} // namespace rsdsim
