// kzmsend: another host process on the command line.  Delivers a time
// stamp, a session key or an RSD identifier to the RXR process, passes a
// buffer through its device for authentication and prints the answer, or
// sends any message.  See kHelp.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shown.h"
#include "status.h"

#include <kzmclient.h>
#include <rxrclient.h>

namespace {

namespace bus = kzm::bus;
using Clock = std::chrono::steady_clock;

// main prints this text unchanged with fputs for --help, so a percent sign in it needs no
// doubling. Its figures are copies: the default of 15 seconds stands in Args, the exit statuses in
// Exit, the level names in LevelOf, so a change there needs one here too. A closing parenthesis
// followed directly by a double quote would end the raw string.
const char kHelp[] = R"(Usage: kzmsend [--bus PATH] [--timeout SECONDS] [--no-wait] COMMAND ARGUMENTS...

Sends a message to the RXR process over the local bus of the message kernel
that hosts it.  The process is found through its named record "RXRPIDID".

Commands:
  timestamp TEXT    deliver a time stamp (type 2000, RSD_TIMESTMP_RECD):
                    at most 13 characters
  sesskey TEXT      deliver a session key (type 2002, RSD_SESSKEY_RECD):
                    at most 6 characters
  rsdid TEXT        deliver an RSD identifier (type 2001, RSD_ID_RECD):
                    at most 6 characters
                    A TEXT of "-" is read from standard input instead: one
                    line, its line end dropped.  Every program of the machine
                    can read a command line, so give secrets that way.  A
                    value cannot hold "}", "~", ESC, CR or NUL: the device's
                    commands cannot carry them, and the RXR process refuses
                    them too.
  authenticate HEXBYTES...
                    pass bytes through the RSD for authentication (type 2003,
                    RSD_AUTHENTICATE), wait for the answer (type 2004,
                    RSD_RSP_AUTH) and print its 16-character code (a byte
                    of it outside printable ASCII as \xHH, a backslash as
                    \\: it comes from the device).  The bytes must be one A
                    command of the device: ESC "~~A}", the fields, ESC
                    "~~}", and no other ESC; the RXR process refuses
                    anything else and says why (exit 7).  HEXBYTES are hex
                    digit pairs, in one or more arguments that are joined:
                    1b7e7e41... or 1b 7e7e 41...  A single "-" reads them
                    from standard input (white space between them ignored),
                    which keeps the frame off the command line.
  status [--json]
                    say what the procedure's process is doing: set up or not,
                    on what tty, and whether its line is up, or down since
                    when and why; whether the time stamp and the session key
                    have arrived (never their values); the REXX function it
                    is in and for how long (with the bytes RSDAuth has sent);
                    the programs connected and the messages waiting; the
                    last call that failed, and why; how many messages of
                    other programs were served, refused on arrival, or
                    failed (taken, and told they get no answer), and the
                    last of those that failed: which, when and why.
                    Answered at once, also during a call.  --json prints one
                    JSON object (keys set_up, port, path, line: null, or an
                    object with state, since_ms and, down, reason;
                    time_stamp, session_key, rsd_id, activity,
                    requests_waiting, peers, now_ms, last_failure,
                    requests_served, requests_refused, requests_failed,
                    last_service_failure: null, or an object with request,
                    since_ms, at, seconds_ago and reason; the names of the
                    process's report, see qvtkzm-bus(7)).
  log LEVEL         set what the process sends to the journal from now on:
                    warning (failures and refusals), info (and the end of
                    each REXX call: the default) or debug (every record of
                    its trace).  Only for the procedure's own user, not for
                    a member of its bus's group.  The process logs to the
                    journal when it runs as a service (JOURNAL_STREAM) or
                    with QVTKZM_LOG=journal; kzmsend prints what is now in
                    effect.
  send --type N [--payload-hex HEX] [--to PID]
                    send any message: type N (0 to 4294967295) with the
                    payload given in hex (none by default) to the process
                    PID (by default the one "RXRPIDID" names).  A value's
                    payload (types 2000 to 2002) may be shorter than its
                    field: the value ends at its first NUL, or with the
                    payload (3230323600 and 32303236 are both "2026")

Options:
  --bus PATH        the bus socket; default $QVTKZM_BUS, else
                    $XDG_RUNTIME_DIR/qvtkzm/bus, else /run/user/<uid>/qvtkzm/bus,
                    else ~/.qvtkzm/bus-<host>.  A name without a slash (as
                    main, of the service qvtrxr@main) is that service's bus,
                    /run/qvtrxr/NAME/bus; so is such a name in QVTKZM_BUS.
                    kzmsend sends nothing unless the socket's directory and
                    the socket belong to this user, nobody else can write the
                    directory, and the process listening runs as this user.
  --timeout SECONDS the time limit of the whole command: connecting,
                    waiting for the verdict, and for the answer of
                    authenticate (default 15)
  --no-wait         timestamp, sesskey, rsdid and send (without --to): do
                    not wait for the verdict.  kzmsend returns once the
                    kernel has accepted the connection with the message on
                    the bus; whether the process takes the message is not
                    known (a refusal is only traced).  Exit status 0 then
                    says nothing about the message.
  --wait            the default, kept for scripts that give it
  --help            this text
  --version         the version of kzmsend

Every message is checked at the RXR process's door as it arrives, before it
is queued: the process takes types 2000 to 2003 only, each value must hold
at least one character, fit its field with a NUL and hold none of "}", "~",
ESC, CR, and an authentication request must be exactly one A command.  kzmsend waits for
that verdict (queued, or refused and why), not for the handling.  A message
that arrives while the procedure is in one of its calls is handled right
after the call returns, and what was sent before a call is handled before
that call's own request; so a value sent just before a call is the one that
call uses ('address system "kzmsend timestamp 202612221200"').
authenticate waits for its answer, up to its time limit; a procedure can run
it in the foreground.  The RXR process answers an authentication request only
when the device accepted it.  When it will not answer (the device refused
the request with a status, did not answer within its 10 seconds, the line is
down, the procedure was interrupted), it says so as soon as it knows, and
kzmsend exits at once with 8 and the reason; only when nothing comes at all
(the procedure is not running, or is in a long call) does kzmsend give up at
its time limit.  A late answer to an earlier request is never taken for this
one.  When the process holds as many authentication requests as it takes,
its verdict says when to ask again and keeps kzmsend's place in line:
kzmsend waits that long (and a little more) and asks again, within its time
limit, so requests are served in the order they were first turned away.

The kernel never waits for a program that does not read what it is sent: a
connection whose socket's buffer is full of unread answers (its SO_SNDBUF,
net.core.wmem_default: 208 KiB by default, about 270 unread verdicts) is sent
a last STATUS that says so, and is closed.  kzmsend reads every answer; a
program of its own on the bus must read them too.

Exit status:
  0  done: the message is queued for the process (with --no-wait: it is on
     the bus; authenticate: the code is printed)
  1  any other failure (the connection was lost, a system call failed, the
     output could not be written)
  2  usage: a bad command, option or argument, a value that cannot be
     sent (too long, a refused character), bad hex, a bad type
  3  no bus: nothing listens at the bus path, or what is there is not
     this user's (the message says which, and what chose the path)
  4  no process: no "RXRPIDID" record, or no process of that pid
  5  time limit: the kernel or the RXR process did not answer in time
  6  busy for the whole time limit: the kernel's queue of connections
     stayed full, or the RXR process kept holding as many authentication
     requests as it takes (one from each program at a time, eight in all)
     though kzmsend asked again as it was told; try again later, or give a
     longer --timeout
  7  refused: the RXR process does not take the message (a type it does not
     take from other programs, a value or frame it refuses), or log from a
     user who is not the procedure's; the reason is on standard error
  8  no answer: authenticate's request was taken, but the RXR process will
     not answer it (the device refused it with a status or did not answer,
     the line is down, the procedure was interrupted); the reason is on
     standard error
)";

// The values are the process's exit statuses and are listed in kHelp. They are written out because
// scripts test the numbers: a new one goes at the end, and none is renumbered.
enum Exit {
    kOk = 0, kOther = 1, kUsage = 2, kNoBus = 3, kNoProcess = 4, kTimeLimit = 5, kBusy = 6,
    kRefused = 7, kNoAnswer = 8,
};

// Thrown while the command line is parsed and the message built, before any connection is made.
// main adds the hint to --help and exits with 2. It does not derive from std::exception, so it
// needs its own handler there.
struct UsageError {
    std::string what;
};

// The command line as given, before Build makes a message of it. The optional members tell "not
// given" from a given 0 or empty text: ParseArgs needs that to refuse options of send with other
// commands, and type 0 is a valid type.
struct Args {
    // Empty means that --bus was not given; ParseArgs refuses an empty value so that the two
    // cannot be confused. main tests this to tell whether a path in an error came from the option.
    std::string                bus;
    double                     timeoutSeconds = 15;
    std::string                command;
    std::vector<std::string>   operands;
    std::optional<uint32_t>    type;
    std::optional<std::string> payloadHex;
    std::optional<uint32_t>    to;
    // Run hands this to Client::Post, the branch for messages without an explicit pid; the other
    // branches do not read it.
    bool                       wait = true;
    bool                       json = false;
    bool                       help = false;
    bool                       version = false;
};

// Takes plain decimal digits and nothing else. strtoull alone would also accept leading blanks and
// a sign, and turn "-1" into a huge number.
std::optional<uint32_t> ParseU32(const std::string &s)
{
    // Ten characters are the length of 4294967295, and even 9999999999 fits an unsigned long long,
    // so strtoull cannot overflow and the comparison with UINT32_MAX decides: 4294967296 is
    // refused. Leading zeros count towards the ten.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (v > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Turns digit pairs of either case into bytes, with no separators allowed. Empty text gives an
// empty vector; whether that is acceptable is up to the caller: Build refuses it for authenticate
// and takes it for send.
std::vector<uint8_t> ParseHex(const std::string &hex)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // All characters are checked before the count, so a stray character is reported as itself and
    // not as an odd number of digits. The loop below can then use digit() without looking for -1.
    for (char c : hex)
        if (digit(c) < 0)
            throw UsageError{"bad hex: '" + std::string(1, c) + "' is not a hex digit"};
    if (hex.size() % 2 != 0)
        throw UsageError{"bad hex: an odd number of digits (" + std::to_string(hex.size()) + ")"};
    std::vector<uint8_t> bytes;
    // The even length makes hex[i + 1] valid in every turn. For "7e" the digits are 7 and 14, and
    // 7 << 4 | 14 is 126, or 0x7e.
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
    return bytes;
}

// Options may stand before or after the command; the first argument that is not an option is the
// command and the later ones its operands. An option given twice keeps its last value. Checks that
// depend on the command wait until the whole line is read, since its options may come first.
Args ParseArgs(int argc, char **argv)
{
    Args a;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" is shorter than two characters and so counts as an operand, which is how the
        // request to read standard input gets through. An operand that itself begins with "-" and
        // is longer must follow "--".
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            (a.command.empty() ? a.command : a.operands.emplace_back()) = arg;
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            a.help = true;
            continue;
        }
        if (arg == "--version") {
            a.version = true;
            continue;
        }
        if (arg == "--wait") {
            a.wait = true;
            continue;
        }
        if (arg == "--no-wait") {
            a.wait = false;
            continue;
        }
        if (arg == "--json") {
            a.json = true;
            continue;
        }
        std::string name = arg, value;
        bool hasValue = false;
        // The split is at the first '=', so a value may hold more of them: "--bus=a=b" gives the
        // value "a=b". A flag with a value, such as "--json=1", matched none of the tests above
        // and is refused below as unknown.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        // The name is checked before a value is fetched, so an unknown option at the end of the
        // line is reported as unknown and not as lacking a value.
        if (name != "--bus" && name != "--timeout" && name != "--type" &&
            name != "--payload-hex" && name != "--to")
            throw UsageError{"unknown option " + name};
        // The next argument is taken as the value whatever it looks like, even if it begins with
        // "-". Advancing i keeps the loop from reading it again as an option or operand.
        if (!hasValue) {
            if (i + 1 >= argc)
                throw UsageError{"option " + name + " needs a value"};
            value = argv[++i];
        }
        if (name == "--bus") {
            if (value.empty())
                throw UsageError{"--bus needs a path or a service's name"};
            a.bus = value;
        } else if (name == "--timeout") {
            char *end = nullptr;
            double t = std::strtod(value.c_str(), &end);
            // strtod also accepts "nan" and "inf". Written as !(t > 0), the test catches NaN,
            // which t <= 0 would let through; infinity fails the upper limit. The test of *end
            // refuses trailing text, as in "5s".
            if (value.empty() || *end != '\0' || !(t > 0) || t > 86400)
                throw UsageError{"bad time limit '" + value + "': seconds, more than 0 and at most 86400"};
            a.timeoutSeconds = t;
        } else if (name == "--type") {
            a.type = ParseU32(value);
            if (!a.type)
                throw UsageError{"bad type '" + value + "': a number from 0 to 4294967295"};
        } else if (name == "--payload-hex") {
            a.payloadHex = value;
        } else {
            a.to = ParseU32(value);
            // ParseU32 accepts 0, which is a good type but not a pid here, hence the extra test.
            if (!a.to || *a.to == 0)
                throw UsageError{"bad pid '" + value + "': a number from 1 to 4294967295"};
        }
    }
    // Returning here lets --help and --version work without a command. Errors thrown in the loop,
    // such as an unknown option, still come first.
    if (a.help || a.version)
        return a;
    if (a.command.empty())
        throw UsageError{"no command"};
    if (a.command != "send" && (a.type || a.payloadHex || a.to))
        throw UsageError{"--type, --payload-hex and --to are options of send"};
    if (a.command != "status" && a.json)
        throw UsageError{"--json is an option of status"};
    if (a.command == "status" && !a.operands.empty())
        throw UsageError{"status takes no operands"};
    // Build reads operands[0] for log without checking, so the count must be settled here. The
    // text commands and send check their operands in Build or TextField.
    if (a.command == "log" && a.operands.size() != 1)
        throw UsageError{"log takes one level: warning, info or debug"};
    return a;
}

// The message that one command sends; for authenticate, the frame that
// the client puts in its request.
struct Outgoing {
    // Build fills this struct by position, so a new member belongs at the end, with a default. For
    // status and log the type is a mere 0: Run handles those two by the command's name and returns
    // before it would send anything.
    uint32_t             type;
    std::vector<uint8_t> payload;
    // Empty means the process that the named record points to, through Client::Post; a value means
    // that very pid, through Client::Send.
    std::optional<pid>   to;
    bool                 authenticate = false;
    uint8_t              level = 0; // log: the journal's new level
};

// The journal's levels by name: syslog's priorities.
std::optional<uint8_t> LevelOf(const std::string &name)
{
    // In syslog's numbering a smaller number is more severe. Names match exactly, in lower case;
    // any other gives nullopt, which Build reports as a usage error.
    if (name == "warning")
        return 4;
    if (name == "info")
        return 6;
    if (name == "debug")
        return 7;
    return std::nullopt;
}

// The operand "-": what follows comes from standard input.
constexpr char kFromStdin[] = "-";

// Standard input, to its end; at most `most` bytes.
std::string ReadStdin(size_t most)
{
    // Returns the bytes as they are, line ends and NULs included. The limit is a refusal, not a
    // cut: longer input throws, so a shortened secret or frame is not sent in its place.
    std::string in;
    char buf[4096];
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, stdin);
        in.append(buf, n);
        // Checked after each block, so endless input stops the program early and the text held is
        // at most one block of 4096 bytes over the limit.
        if (in.size() > most)
            throw UsageError{"standard input holds more than " + std::to_string(most) + " bytes"};
        // fread returns less than asked for at the end of the input or on an error; the ferror
        // test after the loop tells the two apart.
        if (n < sizeof buf)
            break;
    }
    if (std::ferror(stdin))
        throw UsageError{std::string("cannot read standard input: ") + std::strerror(errno)};
    return in;
}

// A value on standard input: one line; its line end (LF or CR LF) is not
// part of it.
std::string ValueFromStdin(const char *what, size_t field)
{
    // The 2 leaves room for CR LF after a value that fills the field. This is no exact length
    // check: a text without a line end may still be up to two bytes longer than the field here,
    // and goes on to rxr::ValuePayload in TextField.
    std::string text = ReadStdin(field + 2);
    // LF goes before CR, because in "2026" CR LF the CR is last only once the LF is gone. One line
    // end is dropped: a second LF stays in the text and is refused below as another line.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.find('\n') != std::string::npos)
        throw UsageError{std::string(what) + " on standard input: more than one line"};
    return text;
}

// A text field: the text, its NUL, zero fill.  The device's commands have
// no escapes, so a value holding a frame character would end its field
// and start another; the process refuses such a value, and so does the
// client before it is sent.
std::vector<uint8_t> TextField(const Args &a, uint32_t type, const char *what, size_t field)
{
    // A text with blanks that was not quoted arrives as several operands. It is refused rather
    // than joined, since the number of blanks between them is already lost.
    if (a.operands.size() != 1)
        throw UsageError{a.command + " takes one " + what + " (quote a text with blanks)"};
    const std::string text = a.operands[0] == kFromStdin ? ValueFromStdin(what, field) : a.operands[0];
    // Nothing is connected yet, so a bus::Error here is about the value itself. Turned into a
    // UsageError it exits with 2 and the hint to --help, instead of going through ExitFor.
    try {
        return rxr::ValuePayload(type, text);
    } catch (const bus::Error &e) {
        throw UsageError{e.what()};
    }
}

// Makes the message without touching the bus, so a bad value or frame exits with 2 even when
// nothing listens. Each command returns from its own branch; what falls through to the end is an
// unknown command.
Outgoing Build(const Args &a)
{
    if (a.command == "status")
        return {0, {}, {}};
    if (a.command == "log") {
        std::optional<uint8_t> level = LevelOf(a.operands[0]);
        if (!level)
            throw UsageError{"bad level '" + a.operands[0] + "': warning, info or debug"};
        return {0, {}, {}, false, *level};
    }
    if (a.command == "timestamp")
        return {RSD_TIMESTMP_RECD, TextField(a, RSD_TIMESTMP_RECD, "time stamp", RXR_TIMESTAMP_SIZE), {}};
    if (a.command == "sesskey")
        return {RSD_SESSKEY_RECD, TextField(a, RSD_SESSKEY_RECD, "session key", RXR_SESSKEY_SIZE), {}};
    if (a.command == "rsdid")
        return {RSD_ID_RECD, TextField(a, RSD_ID_RECD, "RSD identifier", RXR_RSDID_SIZE), {}};
    if (a.command == "authenticate") {
        std::string hex;
        if (a.operands.size() == 1 && a.operands[0] == kFromStdin) {
            // A byte takes two hex digits, so four characters for each leave as many again for
            // white space: "1b 7e 7e " uses three. White space is dropped here alone; a blank
            // inside a command-line argument reaches ParseHex and is refused.
            for (char c : ReadStdin(4 * RXR_AUTH_MAX_BYTES))
                if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                    hex += c;
        } else {
            // The arguments are joined before they are parsed, so a digit pair may even be split
            // between two: "1b7" and "e" give 1b 7e.
            for (const std::string &s : a.operands)
                hex += s;
        }
        std::vector<uint8_t> bytes = ParseHex(hex);
        // Reached with no operands at all, or with standard input that holds nothing but white
        // space.
        if (bytes.empty())
            throw UsageError{"authenticate needs at least one byte"};
        if (bytes.size() > RXR_AUTH_MAX_BYTES)
            throw UsageError{"too many bytes to authenticate: " + std::to_string(bytes.size()) +
                             ", at most " + std::to_string(RXR_AUTH_MAX_BYTES)};
        return {RSD_AUTHENTICATE, std::move(bytes), {}, true};
    }
    if (a.command == "send") {
        if (!a.type)
            throw UsageError{"send needs --type N"};
        if (!a.operands.empty())
            throw UsageError{"send takes no operands (give the payload with --payload-hex)"};
        // Leaving out --payload-hex and giving it an empty value both lead to an empty payload.
        std::vector<uint8_t> payload = a.payloadHex ? ParseHex(*a.payloadHex) : std::vector<uint8_t>{};
        if (payload.size() > bus::kMaxPayload)
            throw UsageError{"payload too long: " + std::to_string(payload.size()) +
                             " bytes, at most " + std::to_string(bus::kMaxPayload)};
        return {*a.type, std::move(payload), a.to};
    }
    throw UsageError{"unknown command '" + a.command + "'"};
}

// An error whose exit status is already settled where it is thrown; main prints the text and
// returns the code. It is not a bus::Error, so one thrown by PrintCode passes the handler in Run
// untouched.
struct Failure {
    Exit        code;
    std::string what;
};

// Fixes one end time and hands out what remains, so the steps of a command share a single limit.
// With 15 seconds, of which connecting took 4, the next call of Left() gives 11. The steady clock
// keeps a change of the system time from moving the end.
class Deadline {
public:
    // ParseArgs has limited the seconds to at most 86400 and ruled out NaN, so the cast to the
    // clock's whole ticks cannot overflow.
    explicit Deadline(double seconds)
        : end_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds)))
    {
    }
    // What is left, at least 1 ms so that a last look is still taken.
    std::chrono::milliseconds Left() const
    {
        // The cast drops fractions, so 0.4 ms left becomes 0, and after the end the result is
        // negative; the maximum turns both into 1 ms. A caller therefore cannot learn from the
        // result that the time is up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
        return std::max(left, std::chrono::milliseconds(1));
    }

private:
    Clock::time_point end_;
};

// The code goes to standard output; one that cannot be written there (a
// full disk, a closed descriptor) is a failure, not a success.  It comes
// from the device: shown as data, so that a faulty one cannot put an
// escape of its own on the terminal.
void PrintCode(const std::string &code)
{
    // Output to a file or pipe is buffered, so printf may succeed on a full disk and the error
    // show up at the flush. The tests stop at the first failure, which leaves errno to describe
    // it.
    if (std::printf("%s\n", kzmsend::ShownText(code).c_str()) < 0 || std::fflush(stdout) != 0 ||
        std::ferror(stdout))
        throw Failure{kOther, std::string("cannot write the code to standard output: ") +
                                  std::strerror(errno)};
}

// A message is posted to the process "RXRPIDID" names, and kzmsend waits
// for the door's verdict (with --no-wait: only for the connection).
// authenticate waits for the answer, all within the time limit.
int Run(const Args &a, const Outgoing &out)
{
    // The time starts here, after Build, so waiting for standard input does not count against the
    // limit.
    Deadline deadline(a.timeoutSeconds);
    bus::Client client = bus::Client::Connect({a.bus, deadline.Left()});
    // Left() is asked again because connecting has used up part of the time; the value given to
    // Connect would be too long by now.
    client.SetTimeout(deadline.Left());
    if (a.command == "log") {
        std::string said;
        try {
            said = client.SetLogLevel(out.level);
        } catch (const bus::Error &e) {
            // A refusal for lack of permission is turned into exit status 7 here, as ExitFor would
            // give 1 for Forbidden. Other errors go on to main unchanged.
            if (e.code() == bus::Errc::Refused && e.status() == bus::Status::Forbidden)
                throw Failure{kRefused, std::string(e.what())};
            throw;
        }
        if (std::printf("%s\n", said.c_str()) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout))
            throw Failure{kOther, std::string("cannot write to standard output: ") + std::strerror(errno)};
        return kOk;
    }
    if (a.command == "status") {
        std::string shown = kzmsend::RenderStatus(client.Query(), a.json);
        if (std::fputs(shown.c_str(), stdout) < 0 || std::fflush(stdout) != 0 || std::ferror(stdout))
            throw Failure{kOther, std::string("cannot write to standard output: ") + std::strerror(errno)};
        return kOk;
    }
    // Build sets either authenticate or a pid, not both, so the order of the branches hides
    // nothing. The payload of authenticate goes to rxr::Authenticate without the type, which that
    // branch does not use.
    try {
        if (out.authenticate)
            PrintCode(rxr::Authenticate(client, out.payload));
        else if (out.to)
            client.Send(*out.to, out.type, out.payload);
        else
            client.Post(RXR_PID_RECORD, out.type, out.payload, a.wait);
    } catch (const bus::Error &e) {
        // ExitFor would give the same status 4; the conversion is for the text, which names the
        // bus path and the missing record. A refusal with NoSuchProcess is rethrown and gets its 4
        // from ExitFor.
        if (e.code() == bus::Errc::Refused && e.status() == bus::Status::NotFound)
            throw Failure{kNoProcess, "no process: the kernel at " + client.Path() +
                                          " has no record \"RXRPIDID\" (no RXR process runs there)"};
        // Here too the status, 6, is what ExitFor gives for any Busy. The separate text tells a
        // process full of requests from the other ways of being busy, which are rethrown with
        // their own message.
        if (e.code() == bus::Errc::Busy && e.status() == bus::Status::Waiting)
            throw Failure{kBusy, "busy: the RXR process held as many requests as it takes for "
                                 "the whole time limit, though kzmsend asked again as it was "
                                 "told (" + e.reason() + "); try again later"};
        throw;
    }
    return kOk;
}

// Maps the bus errors that Run did not convert into a Failure. A new error code falls to the
// default and exits with 1 until it gets a case of its own.
Exit ExitFor(const bus::Error &e)
{
    switch (e.code()) {
    case bus::Errc::NoBus: return kNoBus;
    case bus::Errc::Busy: return kBusy;
    // A refusal is split by its status: no such record or process gives 4, a message the process
    // does not take gives 7, and the rest give 1.
    case bus::Errc::Refused:
        return e.status() == bus::Status::NotFound || e.status() == bus::Status::NoSuchProcess
                   ? kNoProcess
                   : e.status() == bus::Status::NotTaken || e.status() == bus::Status::Rejected
                   ? kRefused
                   : kOther;
    case bus::Errc::Timeout: return kTimeLimit;
    case bus::Errc::BadRequest: return kUsage;
    case bus::Errc::Unanswered: return kNoAnswer;
    default: return kOther;
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Declared outside the try block because the handler for bus::Error reads a.bus.
    Args a;
    try {
        a = ParseArgs(argc, argv);
        // Tested before Build, which would refuse the empty command that these two options allow.
        // With both given, the help is printed.
        if (a.help || a.version) {
            if (a.help)
                std::fputs(kHelp, stdout);
            else
                std::printf("kzmsend %s\n", QVT_VERSION);
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                std::fprintf(stderr, "kzmsend: cannot write to standard output: %s\n",
                             std::strerror(errno));
                return kOther;
            }
            return kOk;
        }
        Outgoing out = Build(a);
        return Run(a, out);
    } catch (const UsageError &e) {
        // Errors go to standard error in each handler, so a script that captures standard output
        // gets nothing there but a command's result.
        std::fprintf(stderr, "kzmsend: %s (try 'kzmsend --help')\n", e.what.c_str());
        return kUsage;
    } catch (const Failure &f) {
        std::fprintf(stderr, "kzmsend: %s\n", f.what.c_str());
        return f.code;
    } catch (const bus::Error &e) {
        // Without --bus the client names the setting that chose the path.
        bool given = e.code() == bus::Errc::NoBus && !a.bus.empty();
        std::fprintf(stderr, "kzmsend: %s%s\n", e.what(), given ? " (the path given with --bus)" : "");
        return ExitFor(e);
    } catch (const std::exception &e) {
        // The last resort, for exceptions of the standard library such as std::bad_alloc. Without
        // it they would end the program through std::terminate and not with a listed exit status.
        std::fprintf(stderr, "kzmsend: %s\n", e.what());
        return kOther;
    }
}
