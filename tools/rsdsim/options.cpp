/*
 * Turns argv into an Options value and tells main which of its modes to run. ParseOptions first
 * lets getopt_long walk the words, checking each value as it is stored, and only then tests the
 * combinations that depend on several options at once. Rules are handed to ParseRule, so a badly
 * written one is refused before a simulator exists. Failures come back as a message in error
 * together with ParseResult::Error; nothing is printed here.
 */
#include "options.h"

#include <charconv>
#include <getopt.h>

namespace rsdsim {

// A raw string literal ends at the first closing parenthesis that is directly followed by a double
// quote, so the text must not contain that pair. Defaults quoted in it are set elsewhere and have
// to be kept in step by hand: the key and the identifier in Options, the reply defaults and the 5
// ms gap in rules.cpp.
const char kHelp[] = R"(Usage: rsdsim [OPTION]...
  or:  rsdsim --control PATH --send COMMAND

Plays an RSD security device on a serial line, for testing without hardware.

By default rsdsim creates a pseudo-terminal and plays the device on its master
side; the host opens the slave.  The first line on standard output is always
"rsdsim: device PATH" with the path the host opens (printed again after every
hang-up and replug, each of which makes a new pseudo-terminal).

Options:
  --link PATH         make PATH a symbolic link to the pseudo-terminal's slave,
                      replacing an old link or file there; after a hang-up or a
                      replug it is pointed at the new one.  Removed at exit and
                      by an unplug.
  --tty PATH          play the device on this tty instead (raw, 9600 8N1).
  --log FILE          append one line per frame: "RX <hex>" for every frame
                      received (bytes before its ESC included), "TX <hex>" for
                      every reply sent; lower-case hex, no spaces, written out
                      as the bytes come.  Created mode 0600: frames carry
                      passwords.  A link, a file of another user and one
                      that others can write are refused.
  --control PATH      listen on a Unix stream socket for control commands
                      (below).  Removed at exit.
  --key TEXT          HMAC key of the authentication code (default "rsdsim-key").
  --rsdid TEXT6       the RSD identifier in replies, exactly 6 characters
                      (default "RSD001").
  --pace              send replies at 9600 baud 8N1: one byte every 1.0417 ms,
                      each byte scheduled from the reply's start.
  --quiet             do not trace frames and replies on standard error.
  --rule RULE         how to answer a command code (below); may be repeated.
  --frame-timeout MS  drop a started frame (Q P N O 1 A) that is not finished
                      after MS ms of silence (default 0: wait for ever).
  --seed N            seed of the random bytes (noise, storm), for repeatable runs.
  --send COMMAND      with --control, send one control command (below) to the
                      simulator that listens on PATH, print its answer and
                      exit: status 0 on "ok", 1 on "error: ..." or when the
                      simulator cannot be reached.  No other option goes with it.
  --help              show this text.
  --version           show the version of rsdsim.

Frames received (offsets from the ESC):
  X        ESC "~~X}"
  Q P N O  ESC "~~C}~{" up to and including the next "}"
  1 A      ESC "~~C}" up to and including the closing ESC "~~}"; an A frame is
           hashed as it streams and may be of any length.
  Anything else (an unknown code, bytes outside a frame) is collected until
  20 ms of silence and answered with status 099: ESC "~~099 " CR.  A frame that
  is cut short by the start of the next one (ESC "~~" code "}") is logged and
  dropped without an answer.

Replies (the status is 000 unless a rule says otherwise):
  X        ESC "~~" status " " setupdata(8, offsets 7-14) " " rsdid(16-21) CR
  1        ESC "~~" status " " "S"(7) rsdid(8-13) "   " answer(17-48) CR
           answer: upper-case hex of the first 16 bytes of SHA-256 of the frame
  Q P N O  ESC "~~" status " " data(7) CR
  A        ESC "~~" status " " "M"(7) rsdid(8-13) "    " MAC(18-33) CR
           MAC: HMAC-SHA256(key, frame), first 8 bytes as 16 upper-case hex
  "The frame" is its bytes from the ESC to its last byte, bytes before the ESC
  not included.  A non-zero status keeps the layout.

Rules: RULE is CODE:SETTING[,SETTING...], or CODE alone for the default answer.
CODE is X 1 Q P N O A, or * for every frame (unrecognised ones included); while
a * rule exists it answers every frame.  A later rule for a code replaces the
earlier one.  Settings:
  status=DDD       the 3-character status field (any 3 characters)
  data=C           the character at offset 7 of Q P N O replies (default 1)
  setupdata=TEXT8  offsets 7-14 of the set-up reply (default 00000000)
  delay=MS         answer MS ms after the frame ended
  silent           never answer
  noise=N          N random bytes (never ESC or CR) before the ESC
  noisehex=HEX     exactly these bytes before the ESC (sent before noise=N bytes)
  chunk=N          write the reply N bytes at a time ...
  gap=MS           ... with MS ms between the writes (default 5 with chunk or splitat)
  splitat=K        write the first K bytes, pause gap, then the rest
  malformed        send ESC "~x" instead of ESC "~~"
  short=N          cut the reply to its first N bytes, then CR
  long=N           send ESC "~~" status and N bytes of 'A', no CR
  storm=MS         send random bytes (no CR) at 9600 baud for MS ms instead of a reply
  hangup=K         write the first K bytes of the reply (after any noise), then,
                   once the host has read them (at most 500 ms), hang up as the
                   control command does
  unplug=K         the same, but unplug as the control command does: the line
                   stays away until "replug" (excludes hangup)
  once             apply to the next matching frame only, then drop the rule
  Order: long, malformed, short shape the reply; noise goes in front; hangup
  and unplug cut; chunk and splitat cut the result into writes (counted with
  the noise).

Control commands (one a line, each answered with one line, ok or error: ...):
  rule RULE        add or replace the rule for RULE's code
  clear            drop all rules
  pace on|off      switch pacing
  hangup           close the line (the host sees EIO / POLLHUP) and open a fresh
                   pseudo-terminal at once, re-pointing --link (a --tty is reopened)
  unplug           take the device away, as a pulled USB adapter: close the line
                   (the pseudo-terminal goes away; the host sees EIO / POLLHUP)
                   and remove the --link, so that opening it fails (no such file)
                   until replug; a --tty is closed and left alone
  replug           plug it in again: a new pseudo-terminal, the --link pointed
                   at it and "rsdsim: device PATH" printed (a --tty is reopened)
  quit             answer, then exit

SIGINT, SIGTERM and SIGHUP end rsdsim cleanly: the link and the control socket
it made are removed.  Exit status: 0 after quit or a signal, 1 on an error,
2 on a wrong command line.
)";

namespace {

// Accepts a decimal number from 0 to max that fills the whole text. from_chars stops at the first
// character it cannot use, so "12ms" is caught by comparing end with the end of the text; "-5"
// parses but falls to v < 0, and a number too large for int comes back as an error in ec. On
// failure out keeps its old value.
bool Number(const char *text, int max, int &out)
{
    std::string_view s(text);
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > max) return false;
    out = v;
    return true;
}

} // namespace

// Words are taken from left to right and the first problem ends the parse, with o left partly
// filled. A repeated option overwrites its earlier value, except --rule, which adds to the list.
// error is written only when the result is Error.
ParseResult ParseOptions(int argc, char **argv, Options &o, std::string &error)
{
    // getopt_long's values for the long options (kOpt, apart from the help
    // text kHelp).
    enum {
        // Counting from 1000 keeps these values clear of the character codes getopt_long also
        // returns, 'h' for the short option and '?' for a failure.
        kOptLink = 1000, kOptTty, kOptLog, kOptControl, kOptKey, kOptRsdId, kOptPace,
        kOptQuiet, kOptRule, kOptFrameTimeout, kOptSeed, kOptSend, kOptHelp, kOptVersion
    };
    // getopt_long needs the all-zero entry to find the end of the table. The null third field
    // makes it return the kOpt value instead of storing it. It also takes shortened names that fit
    // one entry: "--fr 500" sets the frame time-out, while "--se" fits both seed and send and is
    // refused.
    static const option longOptions[] = {
        {"link", required_argument, nullptr, kOptLink},
        {"tty", required_argument, nullptr, kOptTty},
        {"log", required_argument, nullptr, kOptLog},
        {"control", required_argument, nullptr, kOptControl},
        {"key", required_argument, nullptr, kOptKey},
        {"rsdid", required_argument, nullptr, kOptRsdId},
        {"pace", no_argument, nullptr, kOptPace},
        {"quiet", no_argument, nullptr, kOptQuiet},
        {"rule", required_argument, nullptr, kOptRule},
        {"frame-timeout", required_argument, nullptr, kOptFrameTimeout},
        {"seed", required_argument, nullptr, kOptSeed},
        {"send", required_argument, nullptr, kOptSend},
        {"help", no_argument, nullptr, kOptHelp},
        {"version", no_argument, nullptr, kOptVersion},
        {nullptr, 0, nullptr, 0},
    };
    // Stops getopt_long from printing its own message; the caller prints the one in error.
    opterr = 0;
    // The scan position is a global of the library, so it is set back to the first argument in
    // case something has parsed options before.
    optind = 1;
    for (;;) {
        int c = getopt_long(argc, argv, "h", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        // optarg points into argv; assigning it to these string members makes a copy.
        case kOptLink: o.link = optarg; break;
        case kOptTty: o.tty = optarg; break;
        case kOptLog: o.log = optarg; break;
        case kOptControl: o.control = optarg; break;
        case kOptKey: o.key = optarg; break;
        case kOptRsdId:
            o.rsdId = optarg;
            // The replies have fixed offsets, with the answer text or the MAC following the
            // identifier, so another length would shift everything after it. The size counts
            // bytes: a letter that takes two bytes in UTF-8 counts as two.
            if (o.rsdId.size() != 6) {
                error = "--rsdid wants exactly 6 characters";
                return ParseResult::Error;
            }
            break;
        case kOptPace: o.pace = true; break;
        case kOptQuiet: o.quiet = true; break;
        // The braces give r and why a scope of their own, without which the later case labels
        // would jump past their initialisation.
        case kOptRule: {
            Rule r;
            std::string why;
            if (!ParseRule(optarg, r, why)) {
                error = std::string("--rule ") + optarg + ": " + why;
                return ParseResult::Error;
            }
            // Kept in command-line order, duplicates included. A later rule for the same code is
            // meant to win, so whoever applies the list must go from front to back.
            o.rules.push_back(std::move(r));
            break;
        }
        case kOptFrameTimeout:
            // The limit is one hour. 0 is accepted and means the same as leaving the option out:
            // no time-out.
            if (!Number(optarg, 3'600'000, o.frameTimeoutMs)) {
                error = "--frame-timeout wants milliseconds";
                return ParseResult::Error;
            }
            break;
        // Number() stops at the range of int, so the seed is parsed here with all 64 bits.
        // from_chars takes no minus sign for an unsigned type, which makes "-1" an error instead
        // of a huge seed.
        case kOptSeed: {
            std::string_view s(optarg);
            uint64_t v = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
                error = "--seed wants a number";
                return ParseResult::Error;
            }
            // Stored in an optional, so that --seed 0 is a seed of its own and differs from no
            // seed given.
            o.seed = v;
            break;
        }
        case kOptSend: o.send = optarg; break;
        // Returns at once: words after --help are not looked at and the combination checks below
        // are skipped, so "--link a --tty b --help" still shows the text. --version does the same.
        case kOptHelp:
        case 'h': return ParseResult::Help;
        case kOptVersion: return ParseResult::Version;
        // getopt_long answers '?' both for an unknown name and for a missing value, hence the
        // wording that covers the two.
        default:
            error = std::string("unknown option, or one without its value: ") + argv[optind - 1];
            return ParseResult::Error;
        }
    }
    // What is left once the options are used up is a plain word, and rsdsim takes none. Without
    // this check a forgotten "--link" before a path would go unnoticed.
    if (optind < argc) {
        error = std::string("unexpected argument ") + argv[optind];
        return ParseResult::Error;
    }
    // --link names the slave of a pseudo-terminal, and with --tty no pseudo-terminal is made for
    // it to point to.
    if (o.link && o.tty) {
        error = "--link and --tty exclude each other";
        return ParseResult::Error;
    }
    if (o.send) {
        // Only the socket goes with it: an option meant for a simulator would
        // be silently ignored.
        if (!o.control) {
            error = "--send needs --control PATH, the socket of the running simulator";
            return ParseResult::Error;
        }
        // A fresh Options supplies the defaults to compare with, so that they are not repeated
        // here. An option is noticed by differing from its default, which means that a field added
        // to Options needs its own term in the condition below.
        Options bare;
        bare.control = o.control;
        bare.send = o.send;
        if (o.link || o.tty || o.log || o.key != bare.key || o.rsdId != bare.rsdId || o.pace || o.quiet ||
            !o.rules.empty() || o.frameTimeoutMs != 0 || o.seed) {
            error = "--send takes --control only";
            return ParseResult::Error;
        }
        return ParseResult::Send;
    }
    // Reached with no options at all as well: without --tty the simulator makes its own
    // pseudo-terminal. --control without --send also ends here and then names the socket to listen
    // on.
    return ParseResult::Run;
}

} // namespace rsdsim
