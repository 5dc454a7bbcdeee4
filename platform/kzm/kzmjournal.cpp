// The trace records in the journal (kzmjournal.h), through libsystemd's
// native protocol.  The fields are put together in fixed buffers: records
// come under the trace lock, from the process and the bus thread alike.
#include "kzmjournal.h"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kzmtrace.h"

namespace kzm {
namespace {

// Loaded anew at each send, so a sink that a test swaps in takes effect with the next record.
std::atomic<JournalSink> g_sink{sd_journal_sendv};

// -1: the environment not looked at yet; 0: no journal; 1: the journal.
std::atomic<int>     g_on{-1};
// Stored before g_on is published, so a thread that finds the decision made also finds the level
// that goes with it.
std::atomic<uint8_t> g_level{kLogInfo};

// Whether JOURNAL_STREAM ("DEVICE:INODE") names the stream standard error
// is: the service manager connected it to the journal, and the program
// has not put something else in its place.
bool StderrIsTheJournal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0')
        return false;
    unsigned long long dev = 0, ino = 0;
    // Catches anything after the inode: "8:1234" converts two fields and is taken, "8:1234x"
    // converts three and "8" only one, and both are refused.
    char tail = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &tail) != 2)
        return false;
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// Leaves level untouched when it answers false, so the caller's default stands. A single digit is
// taken as the priority itself: "3" gives 3, while "8" and "10" are refused.
bool ParseLevel(const char *text, uint8_t &level)
{
    if (std::strcmp(text, "warning") == 0)
        level = kLogWarning;
    else if (std::strcmp(text, "info") == 0)
        level = kLogInfo;
    else if (std::strcmp(text, "debug") == 0)
        level = kLogDebug;
    else if (text[0] >= '0' && text[0] <= '7' && text[1] == '\0')
        level = static_cast<uint8_t>(text[0] - '0');
    else
        return false;
    return true;
}

int DecideFromEnvironment() noexcept
{
    const char *log = std::getenv("QVTKZM_LOG");
    int on;
    if (log != nullptr && std::strcmp(log, "journal") == 0) {
        on = 1;
    } else if (log != nullptr && std::strcmp(log, "off") == 0) {
        on = 0;
    } else {
        if (log != nullptr && *log != '\0')
            std::fprintf(stderr, "qvtkzm: QVTKZM_LOG=%s is neither journal nor off; ignored\n", log);
        on = StderrIsTheJournal() ? 1 : 0;
    }
    const char *level = std::getenv("QVTKZM_LOG_LEVEL");
    uint8_t value = kLogInfo;
    if (level != nullptr && *level != '\0' && !ParseLevel(level, value))
        std::fprintf(stderr,
                     "qvtkzm: QVTKZM_LOG_LEVEL=%s is not warning, info or debug; info it is\n",
                     level);
    g_level.store(value);
    return on;
}

// The decision is made on first use and kept. Threads that arrive together may each work it out,
// but the first exchange wins and the others answer with its value, which the failed exchange
// leaves in expected.
bool On() noexcept
{
    int on = g_on.load(std::memory_order_acquire);
    if (on < 0) {
        on = DecideFromEnvironment();
        int expected = -1;
        if (!g_on.compare_exchange_strong(expected, on))
            on = expected;
    }
    return on == 1;
}

// The longest reason of a failed call that is sent.
constexpr size_t kMaxReason = 240;

// One record's fields, in fixed buffers.
struct Fields {
    // One for each field Build can add: six that describe the record, then the call, the code and
    // the reason.
    enum { kMax = 9 };
    // Sized for the worst case, in which each byte of text and reason escapes to four; the 8 is
    // "MESSAGE=" and the 32 leaves room for the blank and the parentheses around the reason.
    char   message[8 + 4 * (KZM_TRACE_TEXT_MAX + kMaxReason) + 32];
    char   reason[16 + 4 * kMaxReason];
    char   small[kMax][80];
    // Points into the buffers above, so a Fields must stay where it is, and alive, until the sink
    // has returned.
    iovec  iov[kMax];
    size_t count = 0;

    // Takes what snprintf answers as the length, so the formats in Build limit their strings to
    // keep each field within its 80 bytes.
    void Add(char *buf, int n)
    {
        if (n > 0 && count < kMax)
            iov[count++] = iovec{buf, static_cast<size_t>(n)};
    }
    // The row belongs to the field about to be added and is not taken until Add raises the count,
    // so it must be asked for again after each Add.
    char *Next() { return small[std::min<size_t>(count, kMax - 1)]; }
};

// The text as the trace file writes it: printable ASCII as it stands,
// every other byte and the backslash as \xHH.
size_t Escape(char *out, const char *text, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, because a byte from 0x80 up would otherwise be negative and index before the
        // digits. A tab becomes \x09 and a backslash \x5c; no NUL is written, the answer being the
        // length.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 15];
        }
    }
    return n;
}

// A prefix stands in for the record's text: it is copied unescaped, and the reason, call and code
// are left out. The caller must keep it short enough for the message buffer.
void Build(Fields &f, const JournalRecord &r, const char *prefix)
{
    f.count = 0;
    size_t n = 0;
    std::memcpy(f.message, "MESSAGE=", 8);
    n = 8;
    if (prefix != nullptr) {
        size_t p = std::strlen(prefix);
        std::memcpy(f.message + n, prefix, p);
        n += p;
    } else {
        n += Escape(f.message + n, r.text, std::min(r.len, size_t{KZM_TRACE_TEXT_MAX}));
    }
    // Measured only up to the limit, so a longer reason is cut before it is escaped.
    const size_t reasonLen = r.reason != nullptr ? strnlen(r.reason, kMaxReason) : 0;
    if (prefix == nullptr && reasonLen > 0) {
        f.message[n++] = ' ';
        f.message[n++] = '(';
        n += Escape(f.message + n, r.reason, reasonLen);
        f.message[n++] = ')';
    }
    f.Add(f.message, static_cast<int>(n));
    char *b = f.Next();
    f.Add(b, std::snprintf(b, 80, "PRIORITY=%u", static_cast<unsigned>(r.priority)));
    if (r.process != nullptr && *r.process != '\0') {
        b = f.Next();
        f.Add(b, std::snprintf(b, 80, "QVTKZM_PROCESS=%.9s", r.process));
    }
    b = f.Next();
    f.Add(b, std::snprintf(b, 80, "QVTKZM_EVENT=%u", static_cast<unsigned>(r.event)));
    b = f.Next();
    f.Add(b, std::snprintf(b, 80, "QVTKZM_MODULE=%.23s", r.module != nullptr ? r.module : ""));
    b = f.Next();
    f.Add(b, std::snprintf(b, 80, "QVTKZM_LINE=%u", static_cast<unsigned>(r.line)));
    if (prefix == nullptr && r.call != nullptr) {
        b = f.Next();
        f.Add(b, std::snprintf(b, 80, "QVTKZM_CALL=%.40s", r.call));
    }
    if (prefix == nullptr && r.code != nullptr) {
        b = f.Next();
        f.Add(b, std::snprintf(b, 80, "QVTKZM_CODE=%.12s", r.code));
    }
    if (prefix == nullptr && reasonLen > 0) {
        std::memcpy(f.reason, "QVTKZM_REASON=", 14);
        f.Add(f.reason, static_cast<int>(14 + Escape(f.reason + 14, r.reason, reasonLen)));
    }
}

// The record sent last, to count the ones that repeat it.
struct Last {
    bool     held = false;
    uint8_t  priority = 0;
    uint16_t event = 0;
    uint16_t line = 0;
    size_t   len = 0;
    char     process[10] = "";
    char     module[24] = "";
    char     text[KZM_TRACE_TEXT_MAX + 1] = "";
    char     reason[kMaxReason + 1] = "";
    uint64_t repeats = 0;
};
// Not atomic: the trace lock that callers hold guards it.
Last g_last;

// Compares what Remember kept, so the text is cut to the same length first; otherwise an overlong
// record would never match its own copy.
bool Repeats(const Last &l, const JournalRecord &r)
{
    size_t len = std::min(r.len, size_t{KZM_TRACE_TEXT_MAX});
    return l.held && l.priority == r.priority && l.event == r.event && l.line == r.line &&
           l.len == len && std::memcmp(l.text, r.text, len) == 0 &&
           std::strncmp(l.module, r.module != nullptr ? r.module : "", sizeof l.module) == 0 &&
           std::strncmp(l.process, r.process != nullptr ? r.process : "", sizeof l.process - 1) == 0 &&
           std::strncmp(l.reason, r.reason != nullptr ? r.reason : "", kMaxReason) == 0;
}

// Copies the strings, since the record only points at memory of its caller.
void Remember(Last &l, const JournalRecord &r)
{
    l.held = true;
    l.priority = r.priority;
    l.event = r.event;
    l.line = r.line;
    l.len = std::min(r.len, size_t{KZM_TRACE_TEXT_MAX});
    std::memcpy(l.text, r.text, l.len);
    std::snprintf(l.process, sizeof l.process, "%s", r.process != nullptr ? r.process : "");
    std::snprintf(l.module, sizeof l.module, "%s", r.module != nullptr ? r.module : "");
    std::snprintf(l.reason, sizeof l.reason, "%s", r.reason != nullptr ? r.reason : "");
    l.repeats = 0;
}

void SendRepeats(Last &l)
{
    if (!l.held || l.repeats == 0)
        return;
    char text[64];
    std::snprintf(text, sizeof text, "the last line %llu times more",
                  static_cast<unsigned long long>(l.repeats));
    JournalRecord r{l.process, l.event, l.module, l.line, text, std::strlen(text), l.priority,
                    nullptr, nullptr, nullptr};
    Fields f;
    Build(f, r, text);
    g_sink.load()(f.iov, static_cast<int>(f.count));
    l.repeats = 0;
}

} // namespace

bool JournalWants(uint8_t priority) noexcept
{
    // Lower numbers are graver: at level 6, priorities 4 and 6 pass and 7 does not. On comes first
    // because it may be what sets the level.
    return On() && priority <= g_level.load(std::memory_order_relaxed);
}

void JournalWrite(const JournalRecord &r) noexcept
{
    if (Repeats(g_last, r)) {
        ++g_last.repeats;
        return;
    }
    // The owed count must go before the new record, and before Remember overwrites what it
    // describes.
    SendRepeats(g_last);
    Fields f;
    Build(f, r, nullptr);
    // A journal that is not there (a program run by hand with
    // QVTKZM_LOG=journal on a machine without one) loses the record; the
    // trace still has it.
    g_sink.load()(f.iov, static_cast<int>(f.count));
    Remember(g_last, r);
}

void JournalFlush() noexcept
{
    // Reads g_on directly, so a flush never triggers the look at the environment.
    if (g_on.load() == 1)
        SendRepeats(g_last);
}

bool JournalOn() noexcept { return On(); }

uint8_t JournalLevel() noexcept
{
    On(); // the environment's level, until one is set
    return g_level.load();
}

void SetJournalLevel(uint8_t level) noexcept
{
    On(); // so that the environment's level, read later, does not undo this one
    // A larger number is cut to 7, which lets through all the priorities there are.
    g_level.store(std::min<uint8_t>(level, 7));
}

// ParseLevel reads each name back for 0 to 7: 5 gives "5", and 4 gives "warning".
std::string LevelName(uint8_t level)
{
    switch (level) {
    case kLogWarning: return "warning";
    case kLogInfo: return "info";
    case kLogDebug: return "debug";
    default: return std::to_string(level);
    }
}

// Builds the fields as JournalWrite does but sends nothing and leaves the repeat count alone. The
// strings are copies, as the buffers end with the call.
std::vector<std::string> JournalFields(const JournalRecord &r)
{
    Fields f;
    Build(f, r, nullptr);
    std::vector<std::string> out;
    for (size_t i = 0; i < f.count; ++i)
        out.emplace_back(static_cast<const char *>(f.iov[i].iov_base), f.iov[i].iov_len);
    return out;
}

JournalSink SetJournalSink(JournalSink sink) noexcept
{
    // Null is never stored, so the senders call the sink unchecked.
    return g_sink.exchange(sink != nullptr ? sink : sd_journal_sendv);
}

void JournalReset() noexcept
{
    g_on.store(-1);
    g_level.store(kLogInfo);
    // Drops a count still owed without sending it. The sink stays as set.
    g_last = Last{};
}

} // namespace kzm
