// Traces: a bounded in-memory ring, and a private, size-capped file.  The
// texts of the records are rendered in kzmtracetext.cpp.
//
// The reply reader's poll loop writes two or three records on every pass
// for up to ten seconds, and a request writes a dozen, so a record's line
// is formatted by hand into fixed buffers and copied; the file is written
// through a buffer.  Nothing here allocates after the first record.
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
#include <sys/stat.h>
#include <unistd.h>

#include "digits.h"
#include "kzmcore.h"

namespace kzm {
namespace {

constexpr size_t   kRingCapacity = 8192;
constexpr size_t   kFileBufferSize = 64 * 1024;
constexpr uint64_t kDefaultCap = 16u << 20;
// Room kept below the cap for the line that says the cap was reached.
constexpr size_t   kCapLineRoom = 200;

struct Slot {
    uint64_t ns;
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
    bool     atExit = false;      // past the exit flush: write straight through
    char    *buffer = nullptr;
    size_t   buffered = 0;
};

// Never destroyed: records still come in while libraries unload.
TraceState *g_state = nullptr;
// The ring and the file: the host's runner and the bus thread both write.
pthread_mutex_t g_traceMutex = PTHREAD_MUTEX_INITIALIZER;

void DiscardInForkedChild()
{
    pthread_mutex_init(&g_traceMutex, nullptr);
    // The parent writes what it had buffered; the child must not write it too.
    if (g_state != nullptr) {
        g_state->fileBytes -= g_state->buffered;
        g_state->buffered = 0;
    }
}

TraceState &State() noexcept
{
    static TraceState *state = [] {
        auto *s = new TraceState;
        s->ring.resize(kRingCapacity);
        s->buffer = new char[kFileBufferSize];
        g_state = s;
        pthread_atfork([] { pthread_mutex_lock(&g_traceMutex); },
                       [] { pthread_mutex_unlock(&g_traceMutex); }, DiscardInForkedChild);
        return s;
    }();
    return *state;
}

void CloseFile(TraceState &t) noexcept
{
    if (t.fd >= 0)
        close(t.fd);
    t.fd = -1;
    t.buffered = 0;
}

void WriteAll(TraceState &t, const char *p, size_t n) noexcept
{
    while (n > 0 && t.fd >= 0) {
        ssize_t w = write(t.fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            std::fprintf(stderr, "qvtkzm: trace file write failed (%s); trace file closed\n",
                         std::strerror(w < 0 ? errno : EIO));
            CloseFile(t);
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void Flush(TraceState &t) noexcept
{
    if (t.fd >= 0 && t.buffered > 0) {
        size_t n = t.buffered;
        t.buffered = 0;
        WriteAll(t, t.buffer, n);
    }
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

void OpenFromEnvironment(TraceState &t) noexcept
{
    t.fileChecked = true;
    t.fileBytes = 0;
    t.capped = false;
    const char *path = std::getenv("QVTKZM_TRACE");
    if (path == nullptr || *path == '\0')
        return;
    // 0600 whatever the umask: the mode of open() is masked, fchmod's is
    // not, and the process umask is the program's business.  No symbolic
    // link is followed and only a regular file is taken, so that the trace
    // cannot be pointed at someone else's file or block on a FIFO.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY |
                            O_NONBLOCK,
                  0600);
    if (fd < 0) {
        std::fprintf(stderr, "qvtkzm: trace file %s: %s\n", path, std::strerror(errno));
        return;
    }
    struct stat st;
    const char *problem = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if (fchmod(fd, 0600) != 0)
        problem = "cannot be made private to its owner";
    if (problem != nullptr) {
        std::fprintf(stderr, "qvtkzm: trace file %s: %s; not used\n", path, problem);
        close(fd);
        return;
    }
    t.fd = fd;
    t.sizeAtOpen = static_cast<uint64_t>(st.st_size);
    t.cap = CapFromEnvironment();
}

void Put(TraceState &t, const char *line, size_t len) noexcept
{
    t.fileBytes += len;
    if (t.atExit) {
        WriteAll(t, line, len);
        return;
    }
    if (t.buffered + len > kFileBufferSize)
        Flush(t);
    std::memcpy(t.buffer + t.buffered, line, len);
    t.buffered += len;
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

// "<seconds>.<nanoseconds> <process> <event> <module>:<line> " at out, which
// has room for kPrefixMax bytes; hand-made, since snprintf costs more than
// all the rest of a record.
constexpr size_t kPrefixMax = 20 + 1 + 9 + 1 + 8 + 1 + 5 + 1 + 23 + 1 + 5 + 1;

size_t LinePrefix(char *out, uint64_t ns, const char *process, uint16_t event,
                  const char *module, uint16_t line) noexcept
{
    size_t n = PutDecimal(out, ns / 1000000000u, 1);
    out[n++] = '.';
    n += PutDecimal(out + n, ns % 1000000000u, 9);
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

void WriteCapLine(TraceState &t, uint64_t ns) noexcept
{
    char line[kCapLineRoom];
    size_t n = LinePrefix(line, ns, "", KZMSVC_EVENT, "qvtkzm", 0);
    int m = std::snprintf(line + n, sizeof line - n,
                          "trace file cap of %" PRIu64 " bytes reached; later records are "
                          "not written\n",
                          t.cap);
    n += m < 0 ? 0 : std::min(static_cast<size_t>(m), sizeof line - n - 1);
    if (t.sizeAtOpen + t.fileBytes + n <= t.cap)
        Put(t, line, n);
    t.capped = true;
    Flush(t);
}

void WriteFileLine(TraceState &t, const Slot &s) noexcept
{
    // The prefix, a text with every byte escaped, the newline.
    char line[kPrefixMax + 4 * KZM_TRACE_TEXT_MAX + 1];
    size_t n = LinePrefix(line, s.ns, s.process, s.event, s.module, s.line);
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

    if (t.sizeAtOpen + t.fileBytes + n + kCapLineRoom > t.cap)
        WriteCapLine(t, s.ns);
    else
        Put(t, line, n);
}

void CopyBounded(char *out, size_t size, const char *in, size_t maxIn) noexcept
{
    size_t n = in != nullptr ? strnlen(in, std::min(size - 1, maxIn)) : 0;
    std::memcpy(out, in != nullptr ? in : "", n);
    out[n] = '\0';
}

void VRecord(const procnode *P, const char *module, uint16_t line, const char *fmt, va_list ap)
    noexcept
{
    char text[KZM_TRACE_TEXT_MAX + 1];
    size_t n = VFormatText(text, sizeof text, fmt, ap);
    WriteRecord(P, KZMSVC_EVENT, module, line, text, n);
}

} // namespace

void WriteRecordAs(const char *process, uint16_t event, const char *module, uint16_t line,
                   const char *text, size_t len) noexcept
{
    pthread_mutex_lock(&g_traceMutex);
    TraceState &t = State();
    Slot &s = t.ring[t.next];
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s.ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    s.event = event;
    s.line = line;
    CopyBounded(s.process, sizeof s.process, process, sizeof s.process - 1);
    CopyBounded(s.module, sizeof s.module, module, SIZE_MAX);
    s.textLen = static_cast<uint16_t>(std::min(len, size_t{KZM_TRACE_TEXT_MAX}));
    std::memcpy(s.text, text, s.textLen);
    s.text[s.textLen] = '\0';

    t.next = (t.next + 1) % kRingCapacity;
    t.held = std::min(t.held + 1, kRingCapacity);
    ++t.written;

    if (!t.fileChecked)
        OpenFromEnvironment(t);
    if (t.fd >= 0 && !t.capped)
        WriteFileLine(t, s);
    pthread_mutex_unlock(&g_traceMutex);
}

void WriteRecord(const procnode *P, uint16_t event, const char *module, uint16_t line,
                 const char *text, size_t len) noexcept
{
    char name[sizeof P->szName + 1] = "";
    if (FindNode(P) != nullptr)
        CopyBounded(name, sizeof name, P->szName, sizeof P->szName);
    WriteRecordAs(name, event, module, line, text, len);
}

void FlushTraceFile() noexcept
{
    if (g_state == nullptr)
        return;
    pthread_mutex_lock(&g_traceMutex);
    Flush(*g_state);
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
    VRecord(P, module, line, fmt, ap);
    va_end(ap);
}

void Complain(const procnode *P, const char *module, uint16_t line, const char *fmt, ...)
    noexcept
{
    va_list ap;
    va_start(ap, fmt);
    VRecord(P, module, line, fmt, ap);
    va_end(ap);
}

} // namespace kzm

namespace {

// Runs when this library is unloaded or the program exits, after the
// libraries that use it have run their own exit routines.
__attribute__((destructor)) void FlushAtExit()
{
    if (kzm::g_state != nullptr) {
        kzm::Flush(*kzm::g_state);
        kzm::g_state->atExit = true;
    }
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
                                     std::string(s.text, s.textLen)});
    }
    return out;
}

void KzmTraceClear()
{
    pthread_mutex_lock(&g_traceMutex);
    State().held = 0;
    pthread_mutex_unlock(&g_traceMutex);
}

uint64_t KzmTraceRecordsWritten() { return State().written; }

uint64_t KzmTraceFileBytes() { return State().fd >= 0 ? State().fileBytes : 0; }

void KzmTraceFlush() { FlushTraceFile(); }

size_t KzmTraceRingCapacity() { return kRingCapacity; }

bool KzmTraceReopen()
{
    TraceState &t = State();
    Flush(t);
    CloseFile(t);
    OpenFromEnvironment(t);
    return t.fd >= 0;
}
