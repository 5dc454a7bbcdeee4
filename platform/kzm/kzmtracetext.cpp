// The texts of the kernel's trace records: a printf subset that renders
// the kernel's own texts fast, the description of a message, and the
// texts of the events whose values the kernel knows (kzmtrace.h lists
// them).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "digits.h"
#include "kzmcore.h"
#include "kzmtrace.h"

namespace kzm {
namespace {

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
        char *first = qvt::DigitsBackward<Base>(digits + sizeof digits, v);
        Append(first, static_cast<size_t>(digits + sizeof digits - first));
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

size_t RenderEventText(char *text, size_t size, uint16_t event, va_list ap) noexcept
{
    size_t n = 0;
    switch (event) {
    // Dispatches are traced twice on every call: rendered without a format.
    case CALLSMI_EVENT: {
        const char *table = va_arg(ap, const char *);
        const char *state = va_arg(ap, const char *);
        uint32_t input = va_arg(ap, uint32_t);
        void *param = va_arg(ap, void *);
        TextOut t{text, size};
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
        TextOut t{text, size};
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
        n = FormatText(text, size, "length=%" PRIu32 " address=0x%" PRIxPTR, length,
                       reinterpret_cast<uintptr_t>(address));
        break;
    }
    case RETUMEM_EVENT: {
        void *address = va_arg(ap, void *);
        n = FormatText(text, size, "address=0x%" PRIxPTR,
                       reinterpret_cast<uintptr_t>(address));
        break;
    }
    default:
        break;
    }
    text[n] = '\0';
    return n;
}

} // namespace kzm
