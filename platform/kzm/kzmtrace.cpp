// Traces: a bounded in-memory ring, and a private, size-capped file.
//
// The reply reader's poll loop writes two or three records on every pass
// for up to ten seconds, and a request writes a dozen, so a record is
// formatted by hand into fixed buffers (printf only for a text with an
// unusual conversion) and copied; the file is written through a buffer.
// Nothing here allocates after the first record.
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

void DiscardInForkedChild()
{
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

// Decimal digits of v, at least `width` of them, at out; answers the count.
size_t PutDecimal(char *out, uint64_t v, size_t width) noexcept
{
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width)
        digits[n++] = '0';
    for (size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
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

size_t Clamp(int n, size_t size) noexcept
{
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

// The conversions the kernel's texts use: %s with or without a precision,
// %u %d %x with or without l, %p and %%.  These are rendered here, as
// printf renders them; a text with any other conversion goes to vsnprintf.
// A record is made on every pass of the reply reader's poll loop, and
// vsnprintf costs more than all the rest of a record.
bool OnlySimpleConversions(const char *fmt) noexcept
{
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        if (*p == '.') {
            if (p[1] < '0' || p[1] > '9')
                return false;
            do
                ++p;
            while (*p >= '0' && *p <= '9');
            if (*p != 's')
                return false;
            continue;
        }
        if (*p == 'l') {
            ++p;
            if (*p != 'u' && *p != 'd' && *p != 'x')
                return false;
            continue;
        }
        if (*p != 's' && *p != 'u' && *p != 'd' && *p != 'x' && *p != 'p')
            return false;
    }
    return true;
}

struct TextOut {
    char  *out;
    size_t room; // bytes that may be written, the NUL's included
    size_t n = 0;

    void Put(char c) noexcept
    {
        if (n + 1 < room)
            out[n++] = c;
    }
    void Put(const char *s, size_t max) noexcept
    {
        Append(s, strnlen(s, max));
    }
    void Append(const char *s, size_t len) noexcept
    {
        len = std::min(len, room - 1 - n);
        std::memcpy(out + n, s, len);
        n += len;
    }
    // The base is a constant, so that the divisions become multiplications.
    template <unsigned Base>
    void Unsigned(unsigned long v) noexcept
    {
        char digits[24];
        size_t k = 0;
        do {
            digits[k++] = "0123456789abcdef"[v % Base];
            v /= Base;
        } while (v != 0);
        while (k > 0)
            Put(digits[--k]);
    }
    void Signed(long v) noexcept
    {
        if (v < 0)
            Put('-');
        Unsigned<10>(v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v));
    }
};

size_t FormatSimple(char *out, size_t size, const char *fmt, va_list ap) noexcept
{
    TextOut t{out, size};
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            const char *pct = std::strchr(p, '%');
            size_t len = pct != nullptr ? static_cast<size_t>(pct - p) : std::strlen(p);
            t.Append(p, len);
            p += len - 1;
            continue;
        }
        ++p;
        size_t precision = SIZE_MAX;
        if (*p == '.') {
            precision = 0;
            for (++p; *p >= '0' && *p <= '9'; ++p)
                precision = precision * 10 + static_cast<size_t>(*p - '0');
        }
        bool isLong = *p == 'l';
        if (isLong)
            ++p;
        switch (*p) {
        case '%':
            t.Put('%');
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            // As glibc: "(null)" unless the precision is too short for it.
            if (s == nullptr)
                s = precision >= 6 ? "(null)" : "";
            t.Put(s, precision);
            break;
        }
        case 'u':
            t.Unsigned<10>(isLong ? va_arg(ap, unsigned long) : va_arg(ap, unsigned));
            break;
        case 'x':
            t.Unsigned<16>(isLong ? va_arg(ap, unsigned long) : va_arg(ap, unsigned));
            break;
        case 'd':
            t.Signed(isLong ? va_arg(ap, long) : va_arg(ap, int));
            break;
        case 'p': {
            void *v = va_arg(ap, void *);
            if (v == nullptr) {
                t.Put("(nil)", 5);
            } else {
                t.Put("0x", 2);
                t.Unsigned<16>(reinterpret_cast<uintptr_t>(v));
            }
            break;
        }
        }
    }
    out[t.n] = '\0';
    return t.n;
}

void VRecord(const procnode *P, const char *module, uint16_t line, const char *fmt, va_list ap)
    noexcept
{
    char text[KZM_TRACE_TEXT_MAX + 1];
    size_t n = VFormatText(text, sizeof text, fmt, ap);
    WriteRecord(P, KZMSVC_EVENT, module, line, text, n);
}

const char *OrNull(const char *s) noexcept { return s != nullptr ? s : "(null)"; }

void Describe(TextOut &t, const procnode *P, const msgheader *m, bool fParties) noexcept
{
    t.Put("type=", 5);
    t.Unsigned<10>(m->ulType);
    if (fParties && m->ulType >= 2000 && m->ulType <= 2004 && FindNode(P) != nullptr &&
        P->gprTraceInfo != nullptr && P->gprTraceInfo->gpagpcPrivateMsgNames != nullptr) {
        const char *name = P->gprTraceInfo->gpagpcPrivateMsgNames[m->ulType - 2000];
        if (name != nullptr) {
            t.Put(" name=", 6);
            t.Put(name, 40);
        }
    }
    t.Put(" length=", 8);
    t.Unsigned<10>(m->ulLength);
    if (!fParties)
        return;
    t.Put(" sender=", 8);
    t.Unsigned<10>(m->npSender);
    t.Put(" receiver=", 10);
    t.Unsigned<10>(m->npReceiver);
}

} // namespace

void DescribeMessage(char *buf, size_t size, const procnode *P, const msgheader *m) noexcept
{
    if (size == 0)
        return;
    TextOut t{buf, size};
    Describe(t, P, m, true);
    buf[t.n] = '\0';
}

void MessageTrace(const procnode *P, const char *module, uint16_t line, const char *op,
                  const msgheader *m, bool fParties, const char *pszTail) noexcept
{
    char text[KZM_TRACE_TEXT_MAX + 1];
    TextOut t{text, sizeof text};
    t.Put(op, 40);
    t.Put(' ');
    Describe(t, P, m, fParties);
    if (pszTail != nullptr)
        t.Put(pszTail, 80);
    text[t.n] = '\0';
    WriteRecord(P, KZMSVC_EVENT, module, line, text, t.n);
}

size_t VFormatText(char *buf, size_t size, const char *fmt, va_list ap) noexcept
{
    if (size == 0)
        return 0;
    if (OnlySimpleConversions(fmt))
        return FormatSimple(buf, size, fmt, ap);
    return Clamp(std::vsnprintf(buf, size, fmt, ap), size);
}

size_t FormatText(char *buf, size_t size, const char *fmt, ...) noexcept
{
    va_list ap;
    va_start(ap, fmt);
    size_t n = VFormatText(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void WriteRecord(const procnode *P, uint16_t event, const char *module, uint16_t line,
                 const char *text, size_t len) noexcept
{
    TraceState &t = State();
    Slot &s = t.ring[t.next];
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s.ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    s.event = event;
    s.line = line;
    if (FindNode(P) != nullptr)
        CopyBounded(s.process, sizeof s.process, P->szName, sizeof P->szName);
    else
        s.process[0] = '\0';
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
}

void FlushTraceFile() noexcept
{
    if (g_state != nullptr)
        Flush(*g_state);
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
    size_t n = 0;
    va_list ap;
    va_start(ap, usLine);
    switch (usEvent) {
    // Dispatches are traced twice on every call: rendered without a format.
    case CALLSMI_EVENT: {
        const char *table = va_arg(ap, const char *);
        const char *state = va_arg(ap, const char *);
        uint32_t input = va_arg(ap, uint32_t);
        void *param = va_arg(ap, void *);
        TextOut t{text, sizeof text};
        t.Put("table=", 6);
        t.Put(OrNull(table), SIZE_MAX);
        t.Put(" state=", 7);
        t.Put(OrNull(state), SIZE_MAX);
        t.Put(" input=", 7);
        t.Unsigned<10>(input);
        t.Put(" param=0x", 9);
        t.Unsigned<16>(reinterpret_cast<uintptr_t>(param));
        n = t.n;
        break;
    }
    case CALLSMO_EVENT: {
        const char *state = va_arg(ap, const char *);
        int32_t value = va_arg(ap, int32_t);
        TextOut t{text, sizeof text};
        t.Put("state=", 6);
        t.Put(OrNull(state), SIZE_MAX);
        t.Put(" value=", 7);
        t.Signed(value);
        n = t.n;
        break;
    }
    case GETUMEM_EVENT: {
        uint32_t length = va_arg(ap, uint32_t);
        void *address = va_arg(ap, void *);
        n = FormatText(text, sizeof text, "length=%" PRIu32 " address=0x%" PRIxPTR, length,
                       reinterpret_cast<uintptr_t>(address));
        break;
    }
    case RETUMEM_EVENT: {
        void *address = va_arg(ap, void *);
        n = FormatText(text, sizeof text, "address=0x%" PRIxPTR,
                       reinterpret_cast<uintptr_t>(address));
        break;
    }
    case COMMNT_EVENT:
    case KZMSVC_EVENT: {
        // The commonest record: its text goes into the ring as it is given.
        const char *given = OrNull(va_arg(ap, const char *));
        va_end(ap);
        WriteRecord(P, usEvent, pszModule, static_cast<uint16_t>(usLine), given,
                    strnlen(given, KZM_TRACE_TEXT_MAX));
        return;
    }
    default:
        break;
    }
    va_end(ap);
    text[n] = '\0';
    WriteRecord(P, usEvent, pszModule, static_cast<uint16_t>(usLine), text, n);
}

std::vector<KzmTraceRecord> KzmTraceSnapshot()
{
    const TraceState &t = State();
    std::vector<KzmTraceRecord> out;
    out.reserve(t.held);
    size_t first = (t.next + kRingCapacity - t.held) % kRingCapacity;
    for (size_t i = 0; i < t.held; ++i) {
        const Slot &s = t.ring[(first + i) % kRingCapacity];
        out.push_back(KzmTraceRecord{s.ns, s.process, s.event, s.module, s.line,
                                     std::string(s.text, s.textLen)});
    }
    return out;
}

void KzmTraceClear() { State().held = 0; }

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
