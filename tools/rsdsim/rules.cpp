/*
 * Reads the text of a rule and works out what goes on the line when a frame is answered. ParseRule
 * splits the text at commas and lets Setting fill in one field after another; PlanReply later
 * takes the finished rule, has ReplyFrame build the regular reply, distorts it, puts noise in
 * front and cuts the result into timed segments. Nothing is written or waited for here: the plan
 * only describes it. The random generator belongs to the caller and moves on with each noise byte
 * drawn, so repeatable output needs the same seed and the same order of calls.
 */
#include "rules.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

namespace rsdsim {

namespace {

constexpr char ESC = '\x1b';
constexpr char CR = '\r';

// Upper bounds that keep a mistyped number from tying the simulator up.
constexpr int kMaxMs = 3'600'000;
constexpr int kMaxBytes = 16 * 1024 * 1024;

// The whole text must be a decimal number from 0 to max: "5x", "-1" and values beyond int are
// refused, leaving out untouched.
bool Number(std::string_view text, int max, int &out)
{
    if (text.empty()) return false;
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > max) return false;
    out = v;
    return true;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which the caller has to test before
// shifting.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes straight into rule, even when it then fails (chunk=0 does), so ParseRule hands it a
// scratch copy. A setting given twice keeps the last value.
bool Setting(std::string_view s, Rule &rule, std::string &error)
{
    // Only the first '=' divides, so "status=a=b" sets the status to "a=b". hasValue tells
    // "silent" from "silent=", which flag() refuses.
    auto eq = s.find('=');
    std::string_view name = s.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : s.substr(eq + 1);
    const bool hasValue = eq != std::string_view::npos;

    auto flag = [&](bool &f) {
        if (hasValue) {
            error = std::string(name) + " takes no value";
            return false;
        }
        f = true;
        return true;
    };
    // The targets are partly int and partly optional<int>, so the store is left to the caller's
    // lambda.
    auto count = [&](int max, auto assign) {
        int v = 0;
        if (!hasValue || !Number(value, max, v)) {
            error = std::string(name) + " wants a number from 0 to " + std::to_string(max);
            return false;
        }
        assign(v);
        return true;
    };

    // Without '=' the value is empty and fails the length test too. A comma cannot be part of it,
    // since ParseRule has already split there.
    if (name == "status") {
        if (value.size() != 3) {
            error = "status wants exactly 3 characters";
            return false;
        }
        rule.status = std::string(value);
        return true;
    }
    if (name == "data") {
        if (value.size() != 1) {
            error = "data wants exactly 1 character";
            return false;
        }
        rule.data = value[0];
        return true;
    }
    // Exactly 8, because the identifier after it must start at offset 16.
    if (name == "setupdata") {
        if (value.size() != 8) {
            error = "setupdata wants exactly 8 characters";
            return false;
        }
        rule.setupData = std::string(value);
        return true;
    }
    if (name == "delay") return count(kMaxMs, [&](int v) { rule.delayMs = v; });
    if (name == "silent") return flag(rule.silent);
    if (name == "noise") return count(kMaxBytes, [&](int v) { rule.noise = v; });
    // Unlike noise=N, these bytes may include ESC and CR, which allows a false start of a reply to
    // be sent on purpose.
    if (name == "noisehex") {
        if (value.size() % 2 != 0) {
            error = "noisehex wants an even number of hex digits";
            return false;
        }
        std::string bytes;
        for (size_t i = 0; i < value.size(); i += 2) {
            int hi = HexDigit(value[i]), lo = HexDigit(value[i + 1]);
            if (hi < 0 || lo < 0) {
                error = "noisehex wants hex digits";
                return false;
            }
            // The first digit is the high half: "7e" gives 7 << 4 | 14 = 126, a '~'.
            bytes.push_back(static_cast<char>(hi << 4 | lo));
        }
        rule.noiseBytes = std::move(bytes);
        return true;
    }
    if (name == "chunk") {
        if (!count(kMaxBytes, [&](int v) { rule.chunk = v; })) return false;
        // 0 is the field's default and means no chunks, so it cannot also be a size.
        if (rule.chunk == 0) {
            error = "chunk wants at least 1 byte";
            return false;
        }
        return true;
    }
    if (name == "gap") return count(kMaxMs, [&](int v) { rule.gapMs = v; });
    if (name == "splitat") return count(kMaxBytes, [&](int v) { rule.splitAt = v; });
    if (name == "malformed") return flag(rule.malformed);
    if (name == "short") return count(kMaxBytes, [&](int v) { rule.shortLen = v; });
    if (name == "long") return count(kMaxBytes, [&](int v) { rule.longLen = v; });
    if (name == "storm") return count(kMaxMs, [&](int v) { rule.stormMs = v; });
    if (name == "hangup") return count(kMaxBytes, [&](int v) { rule.hangupAt = v; });
    if (name == "unplug") return count(kMaxBytes, [&](int v) { rule.unplugAt = v; });
    if (name == "once") return flag(rule.once);
    error = "unknown setting \"" + std::string(name) + "\"";
    return false;
}

// Random bytes that cannot be taken for the start or the end of a reply.
std::string Noise(size_t n, std::mt19937_64 &rng, bool allowEsc)
{
    // Drawn as int, since the standard does not allow character types for this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        char c = static_cast<char>(byte(rng));
        // Draws again instead of substituting a byte, so the result still has n bytes and the
        // permitted values stay equally likely.
        if (c == CR || (!allowEsc && c == ESC)) continue;
        out.push_back(c);
    }
    return out;
}

} // namespace

// Works on a local Rule and moves it out at the end, so a failure leaves the caller's rule as it
// was.
bool ParseRule(std::string_view text, Rule &rule, std::string &error)
{
    Rule r;
    r.text = std::string(text);
    if (text.empty() || !std::strchr("X1QPNOA*", text[0])) {
        error = "a rule starts with a command code X 1 Q P N O A or *";
        return false;
    }
    r.code = text[0];
    std::string_view rest = text.substr(1);
    if (!rest.empty()) {
        if (rest[0] != ':') {
            error = "a colon must follow the command code";
            return false;
        }
        rest.remove_prefix(1);
        // "X:" has nothing after the colon and passes as the default answer, like "X".
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view s = rest.substr(0, comma);
            if (s.empty()) {
                error = "empty setting";
                return false;
            }
            if (!Setting(s, r, error)) return false;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
            // A trailing comma, as in "X:silent,", would otherwise just end the loop and be
            // accepted.
            if (rest.empty()) {
                error = "empty setting";
                return false;
            }
        }
    }
    // Tested after the loop because the two may come in either order; hangup=0 counts as given.
    if (r.hangupAt && r.unplugAt) {
        error = "hangup and unplug exclude each other";
        return false;
    }
    rule = std::move(r);
    return true;
}

// ESC is offset 0, "~~" 1-2, the status 3-5 and the space 6, so each body starts at 7. A Q reply
// is thus 9 bytes with its CR, a set-up reply 23 with a 6-character identifier.
std::string ReplyFrame(const Rule &rule, const Frame &frame, const std::string &rsdId)
{
    const bool command = frame.kind == FrameKind::Command;
    std::string out;
    out += ESC;
    out += "~~";
    // A status in the rule replaces either default, so "*:status=000" answers even an unrecognised
    // frame with 000.
    out += rule.status.value_or(command ? "000" : "099");
    out += ' ';
    if (!command) {
        out += CR;
        return out;
    }
    switch (frame.code) {
    case 'X':
        out += rule.setupData.value_or("00000000");
        out += ' ';
        out += rsdId;
        break;
    case '1':
        out += 'S';
        out += rsdId;
        out += "   ";
        out += frame.answer;
        break;
    case 'A':
        out += 'M';
        out += rsdId;
        out += "    ";
        out += frame.mac;
        break;
    default: // Q P N O
        out += rule.data.value_or('1');
        break;
    }
    out += CR;
    return out;
}

// The order of the steps decides what each setting counts: the reply is shaped first, then gets
// its noise, is shortened for a hang-up or unplug, and is cut into pieces last.
ReplyPlan PlanReply(const Rule &rule, const Frame &frame, const std::string &rsdId, bool pace,
                    std::mt19937_64 &rng)
{
    ReplyPlan plan;
    plan.delay = std::chrono::milliseconds(rule.delayMs);
    if (rule.silent) {
        plan.silent = true;
        return plan;
    }

    std::string wire;
    size_t prefix = 0;
    bool storm = false;
    if (rule.stormMs) {
        // At the line's own rate, whether or not replies are paced.
        auto n = std::chrono::nanoseconds(std::chrono::milliseconds(*rule.stormMs)) / kByteTime;
        // The division rounds down: storm=1000 gives 1,000,000,000 / 1,041,667 = 959 bytes. ESC is
        // allowed here, CR is not. Noise and shaping settings have no effect on a storm.
        wire = Noise(static_cast<size_t>(n), rng, true);
        storm = true;
    } else {
        std::string reply = ReplyFrame(rule, frame, rsdId);
        if (rule.longLen) {
            reply.assign(1, ESC);
            reply += "~~";
            reply += rule.status.value_or("000");
            reply.append(static_cast<size_t>(*rule.longLen), 'A');
        }
        // Has to come before the shortening: after short=0 only the CR is left and index 2 would
        // be out of range.
        if (rule.malformed) reply[2] = 'x';
        if (rule.shortLen) {
            // The CR is taken off first so that it does not count. With short=4 a Q reply keeps
            // ESC "~~0" and gets its CR back, 5 bytes; a long reply gains a CR.
            if (!reply.empty() && reply.back() == CR) reply.pop_back();
            if (reply.size() > static_cast<size_t>(*rule.shortLen))
                reply.resize(static_cast<size_t>(*rule.shortLen));
            reply += CR;
        }
        wire = rule.noiseBytes + Noise(static_cast<size_t>(rule.noise), rng, false);
        // Remembered so that hangup=K and unplug=K count from the reply's ESC: noise=10 with
        // hangup=3 leaves 13 bytes.
        prefix = wire.size();
        plan.replyBytes = reply.size();
        wire += reply;
    }
    // The condition asks whether a value is present, so 0 cuts too. ParseRule lets only one of the
    // two through.
    if (auto cutAt = rule.hangupAt ? rule.hangupAt : rule.unplugAt) {
        wire.resize(std::min(wire.size(), prefix + static_cast<size_t>(*cutAt)));
        plan.hangupAfter = rule.hangupAt.has_value();
        plan.unplugAfter = !plan.hangupAfter;
    }

    // Cut where the rule says; a piece after a cut waits for the gap.
    std::set<size_t> cuts;
    // Offsets include the noise. The set sorts them and merges equal ones: chunk=4 and splitat=6
    // on 9 bytes cut at 4, 6 and 8.
    if (rule.splitAt && *rule.splitAt > 0) cuts.insert(static_cast<size_t>(*rule.splitAt));
    if (rule.chunk > 0)
        for (size_t at = static_cast<size_t>(rule.chunk); at < wire.size(); at += static_cast<size_t>(rule.chunk))
            cuts.insert(at);
    // An explicit gap=0 is kept; 5 ms applies only when no gap was given.
    const auto gap = std::chrono::milliseconds(
        rule.gapMs.value_or(rule.chunk > 0 || rule.splitAt ? 5 : 0));
    size_t from = 0;
    for (size_t at : cuts) {
        // A splitat at or past the end makes no cut, and the offsets after it are larger still.
        if (at >= wire.size()) break;
        plan.segments.push_back({wire.substr(from, at - from), from == 0 ? std::chrono::nanoseconds(0) : gap,
                                 pace || storm, storm});
        from = at;
    }
    // The rest after the last cut. An empty wire, as from hangup=0 without noise, still gives one
    // empty segment, so a plan that is not silent has at least one.
    if (from < wire.size() || plan.segments.empty())
        plan.segments.push_back({wire.substr(from), from == 0 ? std::chrono::nanoseconds(0) : gap,
                                 pace || storm, storm});
    return plan;
}

} // namespace rsdsim
