// Traces: a bounded in-memory ring, and a private, size-capped file.  The
// texts of the records are rendered in kzmtracetext.cpp.
//
// A record's line goes to the file as the record is made, so that the file
// can be read during a run and a killed process loses nothing it traced.
// A request writes a dozen records, so the line is formatted by hand into
// a fixed buffer and written with one write(); the wall-clock part of the
// time is formatted once a second.  Records that repeat the line or the
// few lines before them (a poll loop's) are only counted, and the count is
// written when another record comes or the file is flushed.  Nothing here allocates after the
// first record.  A disk that fills does not end the file: while writes fail
// the records are counted, the file is tried again once a second, and the
// first line after the spell says what was lost.
#include "kzmtrace.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digits.h"
#include "kzmcore.h"
#include "kzmjournal.h"

namespace kzm {
namespace {

constexpr size_t   kRingCapacity = 8192;
constexpr uint64_t kDefaultCap = 16u << 20;
// How many lines back a repeat is looked for: the reply reader's loop
// traces two or three records a pass.
constexpr size_t   kRepeatWindow = 4;
// Room kept below the cap for the line that says the cap was reached.
constexpr size_t   kCapLineRoom = 200;
// While writes to the file fail (a full disk), how long the records only
// count before the file is tried again: a failed write for every record
// would cost each call a system call for nothing.
constexpr uint64_t kRetryNs = 1000000000u;

struct Slot {
    uint64_t ns;     // CLOCK_MONOTONIC
    uint64_t wallNs; // CLOCK_REALTIME
    uint16_t event;
    uint16_t line;
    uint16_t textLen;
    char     process[9];
    char     module[24];
    char     text[KZM_TRACE_TEXT_MAX + 1];
};

struct TraceState {
    std::vector<Slot> ring;
    size_t            next = 0; // slot the next record goes to
    size_t            held = 0; // records the ring holds
    uint64_t          written = 0;

    bool     fileChecked = false; // QVTKZM_TRACE has been looked at
    int      fd = -1;
    uint64_t fileBytes = 0;       // since opened, the buffer included
    uint64_t sizeAtOpen = 0;      // the cap counts what the file held before
    uint64_t cap = kDefaultCap;
    bool     capped = false;

    // A spell of failed writes: the file stays open, the records that are
    // not written are counted, and the file is tried again once a second.
    // The first line written after it says how many were lost, and when.
    bool     failing = false;
    int      failErrno = 0;      // what the first failed write of the spell said
    uint64_t retryNs = 0;        // CLOCK_MONOTONIC: the next try, while failing
    uint64_t lost = 0;           // records of the spell not written
    uint64_t lostFromWallNs = 0; // the first of them, and the last
    uint64_t lostToWallNs = 0;
    bool     cut = false;        // the file ends inside a line

    // The last records written to the file, the newest at written[held-1]:
    // a record that repeats one of them starts a run, the records from it
    // to the newest being its cycle.  The run's records are only counted
    // while they come in the cycle's order.
    Slot     written_[kRepeatWindow]{};
    size_t   writtenHeld = 0;
    size_t   period = 0;       // 0: no run; else the cycle's length
    uint64_t repeats = 0;      // records of the run so far
    // The wall-clock time of the latest record at each place of the cycle:
    // a line written for the run carries the time of what it stands for,
    // so that no line of the file is earlier than the one above it.
    uint64_t runWallNs[kRepeatWindow]{};

    // Without a file the wall-clock time is only the ring's: it is the
    // monotonic time plus this offset, read again once a second, so that
    // a record reads one clock instead of two.
    int64_t  wallOffsetNs = 0;
    uint64_t offsetReadNs = 0; // monotonic time of the offset's reading; 0: never

    // "YYYY-MM-DDTHH:MM:SS" and "+HH:MM" of the second cachedSecond.
    int64_t  cachedSecond = INT64_MIN;
    char     secondText[20] = {};
    char     zoneText[7] = {};
};

// Never destroyed: records still come in while libraries unload.
TraceState *g_state = nullptr;
// The ring and the file: the host's runner and the bus thread both write.
pthread_mutex_t g_traceMutex = PTHREAD_MUTEX_INITIALIZER;

void DiscardInForkedChild()
{
    pthread_mutex_init(&g_traceMutex, nullptr);
    // The parent writes the count of its repeated record; the child must not
    // write it too.
    if (g_state != nullptr) {
        g_state->period = 0;
        g_state->repeats = 0;
        g_state->writtenHeld = 0;
        // Nor its count of lost records.
        g_state->failing = false;
        g_state->lost = 0;
    }
}

TraceState &State() noexcept
{
    static TraceState *state = [] {
        auto *s = new TraceState;
        s->ring.resize(kRingCapacity);
        g_state = s;
        pthread_atfork(nullptr, nullptr, DiscardInForkedChild);
        return s;
    }();
    return *state;
}

void CloseFile(TraceState &t) noexcept
{
    if (t.fd >= 0)
        close(t.fd);
    t.fd = -1;
    t.period = 0;
    t.repeats = 0;
    t.writtenHeld = 0;
    t.failing = false;
    t.lost = 0;
    t.cut = false;
}

uint64_t MonoNow() noexcept
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Writes the n bytes at p, as far as the file takes them: answers how many
// went (errno says why the rest did not).
size_t WriteAll(TraceState &t, const char *p, size_t n) noexcept
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(t.fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    t.fileBytes += done;
    if (done > 0)
        t.cut = p[done - 1] != '\n';
    return done;
}

// A write failed: a spell begins, or goes on, and the file is left alone
// for a while.  Standard error hears of it once a spell.
void Fail(TraceState &t, int error) noexcept
{
    t.retryNs = MonoNow() + kRetryNs;
    if (t.failing)
        return;
    t.failing = true;
    t.failErrno = error;
    t.lost = 0;
    std::fprintf(stderr,
                 "qvtkzm: trace file write failed (%s); the records not written are counted, "
                 "and the file is tried again once a second\n",
                 std::strerror(error));
    // A repeat counts against a line in the file: none is, for the lines
    // of the spell.
    t.period = 0;
    t.repeats = 0;
    t.writtenHeld = 0;
}

void CountLost(TraceState &t, uint64_t wallNs) noexcept
{
    if (t.lost == 0)
        t.lostFromWallNs = wallNs;
    ++t.lost;
    t.lostToWallNs = wallNs;
}

uint64_t CapFromEnvironment() noexcept
{
    const char *v = std::getenv("QVTKZM_TRACE_MAX");
    if (v == nullptr || *v < '0' || *v > '9')
        return kDefaultCap;
    char *end = nullptr;
    errno = 0;
    unsigned long long cap = std::strtoull(v, &end, 10);
    if (errno != 0 || *end != '\0' || cap == 0)
        return kDefaultCap;
    return cap;
}

// The ring's slot for the next record, filled in but for its text; the
// ring moves on.
Slot &NextSlot(TraceState &t, const char *process, size_t processMax, uint16_t event,
               const char *module, uint16_t line) noexcept;

// A problem of the trace file goes to standard error and into the ring (the
// file is not there to take it).
void ComplainAboutFile(TraceState &t, const char *path, const char *problem) noexcept
{
    char text[KZM_TRACE_TEXT_MAX + 1];
    int n = std::snprintf(text, sizeof text, "trace file %s: %s; not used", path, problem);
    std::fprintf(stderr, "qvtkzm: %s\n", text);
    Slot &s = NextSlot(t, "", 0, KZMSVC_EVENT, "qvtkzm", 0);
    s.textLen = static_cast<uint16_t>(std::min(n < 0 ? 0 : static_cast<size_t>(n),
                                               size_t{KZM_TRACE_TEXT_MAX}));
    std::memcpy(s.text, text, s.textLen);
    s.text[s.textLen] = '\0';
}

// Why an existing file that was opened is not ours to write, or null.  A
// file of another user (root's too) would let that user read the trace; a
// file that others may write may hold what they put there, or get it later
// through a descriptor they opened before.
const char *ForeignFile(const struct stat &st, char *why, size_t size) noexcept
{
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != geteuid()) {
        passwd pw{}, *found = nullptr;
        char names[1024];
        getpwuid_r(st.st_uid, &pw, names, sizeof names, &found);
        std::snprintf(why, size, "belongs to %s (uid %u), not to this user (uid %u)",
                      found != nullptr ? found->pw_name : "another user",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return why;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(why, size, "others can write it (mode %04o)",
                      static_cast<unsigned>(st.st_mode & 07777));
        return why;
    }
    return nullptr;
}

void OpenFromEnvironment(TraceState &t) noexcept
{
    t.fileChecked = true;
    t.fileBytes = 0;
    t.capped = false;
    const char *path = std::getenv("QVTKZM_TRACE");
    if (path == nullptr || *path == '\0')
        return;
    // A new file is made with O_EXCL, so that nothing can be put in its
    // place between the look and the open; an existing one is opened
    // without following a link, and without blocking on a FIFO, and taken
    // only if it is a regular file of this user that nobody else can write.
    // 0600 whatever the umask: the mode of open() is masked, fchmod's is
    // not, and the process umask is the program's business.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST)
        fd = open(path, flags);
    if (fd < 0) {
        ComplainAboutFile(t, path, errno == ELOOP ? "a symbolic link, which is not followed"
                                                  : std::strerror(errno));
        return;
    }
    struct stat st;
    char why[160];
    const char *problem = nullptr;
    if (fstat(fd, &st) != 0)
        problem = std::strerror(errno);
    else if ((problem = ForeignFile(st, why, sizeof why)) == nullptr && fchmod(fd, 0600) != 0)
        problem = "cannot be made private to its owner";
    if (problem != nullptr) {
        ComplainAboutFile(t, path, problem);
        close(fd);
        return;
    }
    t.fd = fd;
    t.sizeAtOpen = static_cast<uint64_t>(st.st_size);
    t.cap = CapFromEnvironment();
}

// Decimal digits of v, at least `width` of them (up to 20), at out;
// answers the count.
size_t PutDecimal(char *out, uint64_t v, size_t width) noexcept
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *first = qvt::DigitsBackward<10>(end, v);
    while (static_cast<size_t>(end - first) < width)
        *--first = '0';
    size_t n = static_cast<size_t>(end - first);
    std::memcpy(out, first, n);
    return n;
}

size_t PutText(char *out, const char *text, size_t max) noexcept
{
    size_t n = 0;
    while (n < max && text[n] != '\0') {
        out[n] = text[n];
        ++n;
    }
    return n;
}

// "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM <process> <event> <module>:<line> " at
// out, which has room for kPrefixMax bytes; hand-made, since snprintf costs
// more than all the rest of a record.
constexpr size_t kPrefixMax = 29 + 1 + 9 + 1 + 8 + 1 + 5 + 1 + 23 + 1 + 5 + 1;

// The local time of the second, and its offset from UTC, formatted when the
// second changes.
void CacheSecond(TraceState &t, int64_t second) noexcept
{
    time_t tt = static_cast<time_t>(second);
    tm local{};
    localtime_r(&tt, &local);
    std::strftime(t.secondText, sizeof t.secondText, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::snprintf(t.zoneText, sizeof t.zoneText, "%c%02ld:%02ld", sign, (offset / 60) % 100,
                  offset % 60);
    t.cachedSecond = second;
}

size_t PutWallTime(TraceState &t, char *out, uint64_t wallNs) noexcept
{
    auto second = static_cast<int64_t>(wallNs / 1000000000u);
    if (second != t.cachedSecond)
        CacheSecond(t, second);
    size_t n = PutText(out, t.secondText, sizeof t.secondText - 1);
    out[n++] = '.';
    n += PutDecimal(out + n, wallNs % 1000000000u / 1000000u, 3);
    n += PutText(out + n, t.zoneText, sizeof t.zoneText - 1);
    return n;
}

size_t LinePrefix(TraceState &t, char *out, uint64_t wallNs, const char *process,
                  uint16_t event, const char *module, uint16_t line) noexcept
{
    size_t n = PutWallTime(t, out, wallNs);
    out[n++] = ' ';
    if (*process != '\0')
        n += PutText(out + n, process, 8);
    else
        out[n++] = '-';
    out[n++] = ' ';
    n += PutDecimal(out + n, event, 1);
    out[n++] = ' ';
    n += PutText(out + n, module, 23);
    out[n++] = ':';
    n += PutDecimal(out + n, line, 1);
    out[n++] = ' ';
    return n;
}

uint64_t WallNow() noexcept
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void WriteCapLine(TraceState &t, uint64_t wallNs) noexcept;

// The end of a spell of failed writes, tried once a second (fNow: at once,
// the file is about to be closed): the line the failure cut is ended, and
// one line says how many records were lost, from when to when.  True when
// the file takes lines again.
bool Recover(TraceState &t, bool fNow) noexcept
{
    if (!fNow && MonoNow() < t.retryNs)
        return false;
    if (t.cut && WriteAll(t, "\n", 1) != 1) {
        Fail(t, errno);
        return false;
    }
    char line[kPrefixMax + 160];
    const uint64_t now = WallNow();
    size_t n = LinePrefix(t, line, now, "", KZMSVC_EVENT, "qvtkzm", 0);
    n += PutText(line + n, "trace file: ", 12);
    n += PutDecimal(line + n, t.lost, 1);
    n += PutText(line + n, t.lost == 1 ? " record not written, at " : " records not written, from ", 27);
    n += PutWallTime(t, line + n, t.lostFromWallNs);
    if (t.lost != 1) {
        n += PutText(line + n, " to ", 4);
        n += PutWallTime(t, line + n, t.lostToWallNs);
    }
    n += PutText(line + n, " (", 2);
    n += PutText(line + n, std::strerror(t.failErrno), 60);
    n += PutText(line + n, ")\n", 2);
    if (t.sizeAtOpen + t.fileBytes + n + kCapLineRoom > t.cap) {
        // No room left for the count: the cap's line ends the file.
        t.failing = false;
        WriteCapLine(t, now);
        return false;
    }
    if (WriteAll(t, line, n) != n) {
        Fail(t, errno);
        return false;
    }
    t.failing = false;
    t.lost = 0;
    return true;
}

// Writes one whole line; false when it is not in the file.  While writes
// fail, a line is only counted, but for one try a second.
bool Put(TraceState &t, const char *line, size_t len, uint64_t wallNs) noexcept
{
    if (t.failing && !Recover(t, false)) {
        if (t.failing)
            CountLost(t, wallNs);
        return false;
    }
    if (WriteAll(t, line, len) == len)
        return true;
    Fail(t, errno);
    CountLost(t, wallNs);
    return false;
}

void WriteCapLine(TraceState &t, uint64_t wallNs) noexcept
{
    char line[kCapLineRoom];
    size_t n = LinePrefix(t, line, wallNs, "", KZMSVC_EVENT, "qvtkzm", 0);
    int m = std::snprintf(line + n, sizeof line - n,
                          "trace file cap of %" PRIu64 " bytes reached; later records are "
                          "not written\n",
                          t.cap);
    n += m < 0 ? 0 : std::min(static_cast<size_t>(m), sizeof line - n - 1);
    if (t.sizeAtOpen + t.fileBytes + n <= t.cap)
        Put(t, line, n, wallNs);
    t.capped = true;
}

// Writes a finished line, or the cap's line in its place; true when the
// line is in the file.
bool PutUnderCap(TraceState &t, const char *line, size_t n, uint64_t wallNs) noexcept
{
    if (t.sizeAtOpen + t.fileBytes + n + kCapLineRoom > t.cap) {
        WriteCapLine(t, wallNs);
        return false;
    }
    return Put(t, line, n, wallNs);
}

bool SameRecord(const Slot &a, const Slot &b) noexcept
{
    return a.event == b.event && a.line == b.line && a.textLen == b.textLen &&
           std::memcmp(a.text, b.text, a.textLen) == 0 &&
           std::strcmp(a.module, b.module) == 0 && std::strcmp(a.process, b.process) == 0;
}

// The line written `back` lines ago (1: the last one).
const Slot &WrittenBack(const TraceState &t, size_t back) noexcept
{
    return t.written_[t.writtenHeld - back];
}

void Remember(TraceState &t, const Slot &s) noexcept
{
    if (t.writtenHeld == kRepeatWindow) {
        std::memmove(&t.written_[0], &t.written_[1], sizeof(Slot) * (kRepeatWindow - 1));
        --t.writtenHeld;
    }
    t.written_[t.writtenHeld++] = s;
}

void WriteLine(TraceState &t, const Slot &s) noexcept
{
    if (t.fd < 0 || t.capped)
        return;
    // The prefix, a text with every byte escaped, the newline.
    char line[kPrefixMax + 4 * KZM_TRACE_TEXT_MAX + 1];
    size_t n = LinePrefix(t, line, s.wallNs, s.process, s.event, s.module, s.line);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < s.textLen; ++i) {
        auto c = static_cast<unsigned char>(s.text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            line[n++] = static_cast<char>(c);
        } else {
            line[n++] = '\\';
            line[n++] = 'x';
            line[n++] = hex[c >> 4];
            line[n++] = hex[c & 15];
        }
    }
    line[n++] = '\n';
    // Only a line in the file may be repeated by a count.
    if (PutUnderCap(t, line, n, s.wallNs))
        Remember(t, s);
}

// Ends a run: "the last line N times more" (or "the last K lines N times
// more" for a cycle of K), from the place of the line above it and at the
// time of the last record it counts, then the records of a cycle that the
// run had begun again but not finished, each at the time it came this
// last time.  With `forget`, the next record is written whatever it is.
void EndRun(TraceState &t, bool forget) noexcept
{
    size_t period = t.period;
    uint64_t cycles = period != 0 ? t.repeats / period : 0;
    size_t begun = period != 0 ? static_cast<size_t>(t.repeats % period) : 0;
    t.period = 0;
    t.repeats = 0;
    if (cycles > 0 && t.fd >= 0 && !t.capped) {
        char line[kPrefixMax + 64];
        const Slot &s = WrittenBack(t, 1);
        // The last whole cycle ended with the cycle's last place.
        const uint64_t wallNs = t.runWallNs[period - 1];
        size_t n = LinePrefix(t, line, wallNs, s.process, s.event, s.module, s.line);
        n += PutText(line + n, "the last ", 9);
        if (period == 1) {
            n += PutText(line + n, "line ", 5);
        } else {
            n += PutDecimal(line + n, period, 1);
            n += PutText(line + n, " lines ", 7);
        }
        n += PutDecimal(line + n, cycles, 1);
        n += PutText(line + n, " times more\n", 12);
        PutUnderCap(t, line, n, wallNs);
    }
    // The begun cycle's records are written out, copied first since each
    // is remembered as it goes.  Once a count is written, only lines after
    // it may repeat: a later count must never seem to count the count.
    Slot begunSlots[kRepeatWindow];
    for (size_t i = 0; i < begun; ++i) {
        begunSlots[i] = WrittenBack(t, period - i);
        begunSlots[i].wallNs = t.runWallNs[i];
    }
    if (cycles > 0 || forget)
        t.writtenHeld = 0;
    for (size_t i = 0; i < begun; ++i)
        WriteLine(t, begunSlots[i]);
    if (forget)
        t.writtenHeld = 0;
}

void WriteFileLine(TraceState &t, const Slot &s) noexcept
{
    if (t.period != 0) {
        size_t at = static_cast<size_t>(t.repeats % t.period);
        if (SameRecord(s, WrittenBack(t, t.period - at))) {
            ++t.repeats;
            t.runWallNs[at] = s.wallNs;
            return;
        }
        EndRun(t, false);
    }
    for (size_t back = 1; back <= t.writtenHeld; ++back) {
        if (SameRecord(s, WrittenBack(t, back))) {
            t.period = back;
            t.repeats = 1;
            t.runWallNs[0] = s.wallNs;
            return;
        }
    }
    WriteLine(t, s);
}

void Flush(TraceState &t) noexcept { EndRun(t, true); }

// Before the file is closed: what a spell of failed writes lost is said
// once more, whatever the time since the last try.
void LastWords(TraceState &t) noexcept
{
    if (t.fd >= 0 && t.failing)
        Recover(t, true);
}

void CopyBounded(char *out, size_t size, const char *in, size_t maxIn) noexcept
{
    size_t n = in != nullptr ? strnlen(in, std::min(size - 1, maxIn)) : 0;
    std::memcpy(out, in != nullptr ? in : "", n);
    out[n] = '\0';
}

// The record's wall-clock time: read from the clock when it goes to a file
// (or may: the file is not looked at yet), its line's time; else derived.
uint64_t RecordWallNs(TraceState &t, uint64_t monoNs) noexcept
{
    if ((t.fileChecked && t.fd < 0) && t.offsetReadNs != 0 && monoNs - t.offsetReadNs < 1000000000u)
        return static_cast<uint64_t>(static_cast<int64_t>(monoNs) + t.wallOffsetNs);
    uint64_t wall = WallNow();
    t.wallOffsetNs = static_cast<int64_t>(wall - monoNs);
    t.offsetReadNs = monoNs;
    return wall;
}

Slot &NextSlot(TraceState &t, const char *process, size_t processMax, uint16_t event,
               const char *module, uint16_t line) noexcept
{
    Slot &s = t.ring[t.next];
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s.ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    s.wallNs = RecordWallNs(t, s.ns);
    s.event = event;
    s.line = line;
    CopyBounded(s.process, sizeof s.process, process, processMax);
    CopyBounded(s.module, sizeof s.module, module, SIZE_MAX);
    s.textLen = 0;
    s.text[0] = '\0';
    t.next = (t.next + 1) % kRingCapacity;
    t.held = std::min(t.held + 1, kRingCapacity);
    ++t.written;
    return s;
}

void VRecord(const procnode *P, const char *module, uint16_t line, uint8_t priority,
             const char *fmt, va_list ap) noexcept
{
    char text[KZM_TRACE_TEXT_MAX + 1];
    size_t n = VFormatText(text, sizeof text, fmt, ap);
    WriteRecord(P, KZMSVC_EVENT, module, line, text, n, LogNote{priority});
}

} // namespace

namespace {

// A record of the process named by the processMax bytes at process (a NUL
// may end it sooner).
void Record(const char *process, size_t processMax, uint16_t event, const char *module,
            uint16_t line, const char *text, size_t len, const LogNote &note) noexcept
{
    pthread_mutex_lock(&g_traceMutex);
    TraceState &t = State();
    Slot &s = NextSlot(t, process, processMax, event, module, line);
    s.textLen = static_cast<uint16_t>(std::min(len, size_t{KZM_TRACE_TEXT_MAX}));
    std::memcpy(s.text, text, s.textLen);
    s.text[s.textLen] = '\0';

    if (!t.fileChecked)
        OpenFromEnvironment(t);
    if (t.fd >= 0 && !t.capped)
        WriteFileLine(t, s);
    if (JournalWants(note.priority))
        JournalWrite(JournalRecord{s.process, event, s.module, line, s.text, s.textLen,
                                   note.priority, note.call, note.code, note.reason});
    pthread_mutex_unlock(&g_traceMutex);
}

} // namespace

void WriteRecordAs(const char *process, uint16_t event, const char *module, uint16_t line,
                   const char *text, size_t len, const LogNote &note) noexcept
{
    Record(process, SIZE_MAX, event, module, line, text, len, note);
}

void WriteRecord(const procnode *P, uint16_t event, const char *module, uint16_t line,
                 const char *text, size_t len, const LogNote &note) noexcept
{
    // The name goes from the node straight into the ring's slot.
    if (FindNode(P) != nullptr)
        Record(P->szName, sizeof P->szName, event, module, line, text, len, note);
    else
        Record("", 0, event, module, line, text, len, note);
}

void FlushTraceFile() noexcept
{
    if (g_state == nullptr)
        return;
    pthread_mutex_lock(&g_traceMutex);
    Flush(*g_state);
    JournalFlush();
    pthread_mutex_unlock(&g_traceMutex);
}

bool ServiceTraceWanted(const procnode *P, uint8_t fTrace) noexcept
{
    return FindNode(P) != nullptr && KzmTraceTest(P, fTrace) &&
           (P->gprTraceInfo->fServiceTrace != 0 || P->gprTraceInfo->fMsgTrace != 0);
}

void ServiceTrace(const procnode *P, const char *module, uint16_t line, const char *fmt, ...)
    noexcept
{
    va_list ap;
    va_start(ap, fmt);
    VRecord(P, module, line, kLogDebug, fmt, ap);
    va_end(ap);
}

void Complain(const procnode *P, const char *module, uint16_t line, const char *fmt, ...)
    noexcept
{
    va_list ap;
    va_start(ap, fmt);
    VRecord(P, module, line, kLogWarning, fmt, ap);
    va_end(ap);
}

} // namespace kzm

namespace {

// Runs when this library is unloaded or the program exits, after the
// libraries that use it have run their own exit routines.
__attribute__((destructor)) void FlushAtExit()
{
    if (kzm::g_state == nullptr)
        return;
    pthread_mutex_lock(&kzm::g_traceMutex);
    kzm::Flush(*kzm::g_state);
    kzm::LastWords(*kzm::g_state);
    pthread_mutex_unlock(&kzm::g_traceMutex);
}

} // namespace

using namespace kzm;

void _SendTrace(procnode *P, uint16_t usEvent, const char *pszModule, unsigned usLine, ...)
{
    char text[KZM_TRACE_TEXT_MAX + 1];
    size_t n;
    va_list ap;
    va_start(ap, usLine);
    switch (usEvent) {
    case COMMNT_EVENT:
    case KZMSVC_EVENT: {
        // The commonest record: its text goes into the ring as it is given.
        const char *given = va_arg(ap, const char *);
        given = given != nullptr ? given : "(null)";
        va_end(ap);
        WriteRecord(P, usEvent, pszModule, static_cast<uint16_t>(usLine), given,
                    strnlen(given, KZM_TRACE_TEXT_MAX));
        return;
    }
    default:
        n = RenderEventText(text, sizeof text, usEvent, ap);
        break;
    }
    va_end(ap);
    WriteRecord(P, usEvent, pszModule, static_cast<uint16_t>(usLine), text, n);
}

void KzmTraceCallEnd(procnode *P, const char *pszModule, unsigned usLine, const char *pszText,
                     const char *pszCall, const char *pszCode, const char *pszReason, int fFailed)
{
    const char *text = pszText != nullptr ? pszText : "(null)";
    WriteRecord(P, COMMNT_EVENT, pszModule, static_cast<uint16_t>(usLine), text,
                strnlen(text, KZM_TRACE_TEXT_MAX),
                LogNote{fFailed != 0 ? kLogWarning : kLogInfo, pszCall, pszCode,
                        pszReason != nullptr && *pszReason != '\0' ? pszReason : nullptr});
}

std::vector<KzmTraceRecord> KzmTraceSnapshot()
{
    const TraceState &t = State();
    std::vector<KzmTraceRecord> out;
    pthread_mutex_lock(&g_traceMutex);
    struct Unlock {
        ~Unlock() { pthread_mutex_unlock(&g_traceMutex); }
    } unlock;
    out.reserve(t.held);
    size_t first = (t.next + kRingCapacity - t.held) % kRingCapacity;
    for (size_t i = 0; i < t.held; ++i) {
        const Slot &s = t.ring[(first + i) % kRingCapacity];
        out.push_back(KzmTraceRecord{s.ns, s.process, s.event, s.module, s.line,
                                     std::string(s.text, s.textLen), s.wallNs});
    }
    return out;
}

void KzmTraceClear()
{
    pthread_mutex_lock(&g_traceMutex);
    State().held = 0;
    pthread_mutex_unlock(&g_traceMutex);
}

// The bus thread writes records at any time: every look at the state, and
// every change of it, is under the trace lock.
uint64_t KzmTraceRecordsWritten()
{
    pthread_mutex_lock(&g_traceMutex);
    uint64_t n = State().written;
    pthread_mutex_unlock(&g_traceMutex);
    return n;
}

uint64_t KzmTraceFileBytes()
{
    pthread_mutex_lock(&g_traceMutex);
    uint64_t n = State().fd >= 0 ? State().fileBytes : 0;
    pthread_mutex_unlock(&g_traceMutex);
    return n;
}

void KzmTraceFlush() { FlushTraceFile(); }

size_t KzmTraceRingCapacity() { return kRingCapacity; }

bool KzmTraceReopen()
{
    pthread_mutex_lock(&g_traceMutex);
    TraceState &t = State();
    Flush(t);
    LastWords(t);
    CloseFile(t);
    OpenFromEnvironment(t);
    bool fOpen = t.fd >= 0;
    pthread_mutex_unlock(&g_traceMutex);
    return fOpen;
}
