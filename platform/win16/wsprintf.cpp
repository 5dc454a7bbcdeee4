// Windows' wsprintf: the small set of conversions the system formats with.

#include "win16.h"

#include <cstring>

#include "digits.h"

namespace {

// Windows writes at most this many characters, then the NUL.
constexpr size_t kMaxOut = 1024;

class Out {
public:
    explicit Out(char *pc) : pc_(pc) {}

    void put(char c)
    {
        if (n_ < kMaxOut)
            pc_[n_++] = c;
    }
    void put(const char *pc, size_t cb)
    {
        for (size_t i = 0; i < cb; ++i)
            put(pc[i]);
    }
    void pad(size_t cb)
    {
        for (size_t i = 0; i < cb; ++i)
            put(' ');
    }
    // One field: blanks (or zeros before a number) up to the width, on the
    // left unless the field is left-justified; a longer value is never cut.
    void field(const char *pc, size_t cb, bool fLeft, bool fZero, size_t cbWidth)
    {
        size_t cbPad = cbWidth > cb ? cbWidth - cb : 0;
        if (fLeft) {
            put(pc, cb);
            pad(cbPad);
        } else if (fZero) {
            size_t cbSign = (cb > 0 && pc[0] == '-') ? 1 : 0;
            put(pc, cbSign);
            for (size_t i = 0; i < cbPad; ++i)
                put('0');
            put(pc + cbSign, cb - cbSign);
        } else {
            pad(cbPad);
            put(pc, cb);
        }
    }
    int finish()
    {
        pc_[n_] = '\0';
        return static_cast<int>(n_);
    }

private:
    char  *pc_;
    size_t n_ = 0;
};

char *SignedDigits(char *pcEnd, long l)
{
    unsigned long ul = l < 0 ? 0ul - static_cast<unsigned long>(l) : static_cast<unsigned long>(l);
    char *pc = qvt::DigitsBackward<10>(pcEnd, ul);
    if (l < 0)
        *--pc = '-';
    return pc;
}

} // namespace

int wvsprintf(char *lpszOut, const char *lpszFormat, va_list vaArgs)
{
    Out out(lpszOut);
    const char *pc = lpszFormat;
    while (*pc != '\0') {
        if (*pc != '%') {
            out.put(*pc++);
            continue;
        }
        const char *pcStart = pc++;
        if (*pc == '%') {
            out.put('%');
            ++pc;
            continue;
        }
        bool fLeft = false, fZero = false;
        for (;; ++pc) {
            if (*pc == '-')
                fLeft = true;
            else if (*pc == '0')
                fZero = true;
            else
                break;
        }
        size_t cbWidth = 0;
        while (*pc >= '0' && *pc <= '9') {
            cbWidth = cbWidth * 10 + static_cast<size_t>(*pc - '0');
            if (cbWidth > kMaxOut)
                cbWidth = kMaxOut; // no field can be wider than the output
            ++pc;
        }
        bool fLong = false;
        if (*pc == 'l') {
            fLong = true;
            ++pc;
        }

        char  acNum[24];
        char *pcEnd = acNum + sizeof acNum;
        char *pcNum = nullptr;
        switch (*pc) {
        case 's': {
            const char *psz = va_arg(vaArgs, const char *);
            if (psz == nullptr)
                psz = "(null)";
            out.field(psz, std::strlen(psz), fLeft, false, cbWidth);
            ++pc;
            continue;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(vaArgs, int));
            out.field(&c, 1, fLeft, false, cbWidth);
            ++pc;
            continue;
        }
        case 'd':
        case 'i':
            if (fLong)
                pcNum = SignedDigits(pcEnd, static_cast<int32_t>(va_arg(vaArgs, int)));
            else
                pcNum = SignedDigits(pcEnd, static_cast<int16_t>(va_arg(vaArgs, int)));
            ++pc;
            break;
        case 'u':
        case 'x':
        case 'X': {
            unsigned uArg = va_arg(vaArgs, unsigned);
            unsigned long ulValue =
                fLong ? static_cast<uint32_t>(uArg) : static_cast<uint16_t>(uArg);
            pcNum = *pc == 'u' ? qvt::DigitsBackward<10>(pcEnd, ulValue)
                               : qvt::DigitsBackward<16>(pcEnd, ulValue, *pc == 'X');
            ++pc;
            break;
        }
        default:
            if (fLong) {
                // "%l" without a conversion letter: the system formats tick
                // counts so; they are unsigned 32-bit.  What follows is text.
                pcNum = qvt::DigitsBackward<10>(pcEnd, static_cast<uint32_t>(va_arg(vaArgs, unsigned)));
                break;
            }
            // Not a conversion: the text stands as it was written.
            out.put(pcStart, static_cast<size_t>(pc - pcStart));
            continue;
        }
        out.field(pcNum, static_cast<size_t>(pcEnd - pcNum), fLeft, fZero, cbWidth);
    }
    return out.finish();
}

int wsprintf(char *lpszOut, const char *lpszFormat, ...)
{
    va_list vaArgs;
    va_start(vaArgs, lpszFormat);
    int cch = wvsprintf(lpszOut, lpszFormat, vaArgs);
    va_end(vaArgs);
    return cch;
}
