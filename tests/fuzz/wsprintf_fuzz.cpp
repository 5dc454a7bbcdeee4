// Fuzz target: the wsprintf formatter, with the system's templates (the
// RSD commands and the trace texts) and with formats built from the
// conversions the formatter knows, each with fuzzed values.  The output is
// compared with a reference built on snprintf, one conversion at a time,
// and written into a buffer of exactly the 1025 bytes the formatter may use.
//
// Input: byte 0 picks the mode; below 0x80 a system template (byte 0 modulo
// their count), else a built format: then pairs of bytes, each one piece of
// the format (a literal character, or a conversion with its flags, width
// and size).  The values follow: a text is a 2-byte length (up to 1100) and
// its bytes, a 16-bit number 2 bytes, a 32-bit number 4 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <win16.h>

#include "fuzzinput.h"
#include "process/rsdcmds.h"

namespace {

[[noreturn]] void Fail(const char *pszWhat, const std::string &sDetail)
{
    std::fprintf(stderr, "FUZZ FINDING: %s %s\n", pszWhat, sDetail.c_str());
    std::abort();
}

constexpr size_t kMaxOut = 1024;

// One conversion of a format, as the reference reads it.
struct Conv {
    bool   fLeft = false, fZero = false, fLong = false;
    size_t width = 0;  // held to the output's size, as no field can be wider
    char   letter = 0; // s c d i u x X; 'l' for "%l" without a letter
};

enum Kind { K_TEXT, K_INT, K_UINT };

struct Value {
    Kind        kind;
    std::string text;
    uint32_t    number = 0;
};

struct Template {
    const char *psz;
    size_t      maxValue[3]; // the longest text the system passes for each %s
};

const Template kTemplates[] = {
    {szRsdSetup, {}},
    {szRsdSignon, {13, 6, 16}},
    {szRsdLocalSignon, {8}},
    {szRsdLogonAsSup, {8}},
    {szRsdChangeSP, {8}},
    {szRsdChangeUP, {8}},
    {szRsdAuthHeader, {13, 6}},
    {szRsdAuthTrailer, {}},
    {"Error in OpenComm", {}},
    {"Error in BuildCommDCB", {}},
    {"Error in SetCommState", {}},
    {"CloseComm", {}},
    {"WriteComm Length=%i", {}},
    {"WriteComm Error RC=%i", {}},
    {"In Q = %i; Out Q = %i", {}},
    {"ReadComm Error RC=%i", {}},
    {"ReadComm Length=%i", {}},
    {"Time is %l", {}},
    {"Goal is %l", {}},
    {"Total is %i", {}},
    {"RsdBlockWait = %i", {}},
    {"%li", {}},
};
constexpr size_t kTemplateCount = sizeof kTemplates / sizeof kTemplates[0];

// The format's pieces: literal text and conversions.  A '%' that does not
// begin a conversion stands as written.
struct Piece {
    bool        fConv;
    std::string text; // literal, or the conversion's own text
    Conv        conv;
};

std::vector<Piece> Parse(const std::string &fmt)
{
    std::vector<Piece> out;
    size_t i = 0;
    while (i < fmt.size()) {
        if (fmt[i] != '%') {
            out.push_back({false, std::string(1, fmt[i++]), {}});
            continue;
        }
        size_t start = i++;
        if (i < fmt.size() && fmt[i] == '%') {
            out.push_back({false, "%", {}});
            ++i;
            continue;
        }
        Conv c;
        for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); ++i)
            (fmt[i] == '-' ? c.fLeft : c.fZero) = true;
        for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i)
            c.width = std::min<size_t>(c.width * 10 + static_cast<size_t>(fmt[i] - '0'), kMaxOut);
        if (i < fmt.size() && fmt[i] == 'l') {
            c.fLong = true;
            ++i;
        }
        char letter = i < fmt.size() ? fmt[i] : '\0';
        if (std::strchr("scdiuxX", letter) != nullptr && letter != '\0') {
            c.letter = letter;
            ++i;
        } else if (c.fLong) {
            c.letter = 'l'; // the letter after it, if any, is text
        } else {
            out.push_back({false, fmt.substr(start, i - start), {}});
            continue;
        }
        out.push_back({true, fmt.substr(start, i - start), c});
    }
    return out;
}

Kind KindOf(const Conv &c)
{
    switch (c.letter) {
    case 's': return K_TEXT;
    case 'c': case 'd': case 'i': return K_INT;
    default: return K_UINT;
    }
}

std::string Pad(const std::string &s, const Conv &c, bool fNumber)
{
    if (s.size() >= c.width)
        return s;
    size_t pad = c.width - s.size();
    if (c.fLeft)
        return s + std::string(pad, ' ');
    if (c.fZero && fNumber) {
        size_t sign = !s.empty() && s[0] == '-' ? 1 : 0;
        return s.substr(0, sign) + std::string(pad, '0') + s.substr(sign);
    }
    return std::string(pad, ' ') + s;
}

std::string Reference(const std::vector<Piece> &pieces, const std::vector<Value> &values)
{
    std::string out;
    size_t v = 0;
    char ac[32];
    for (const Piece &p : pieces) {
        if (!p.fConv) {
            out += p.text;
            continue;
        }
        const Conv &c = p.conv;
        const Value &val = values[v++];
        switch (c.letter) {
        case 's': out += Pad(val.text.substr(0, val.text.find('\0')), c, false); break;
        case 'c': out += Pad(std::string(1, static_cast<char>(val.number)), c, false); break;
        case 'd':
        case 'i':
            std::snprintf(ac, sizeof ac, "%ld",
                          c.fLong ? static_cast<long>(static_cast<int32_t>(val.number))
                                  : static_cast<long>(static_cast<int16_t>(val.number)));
            out += Pad(ac, c, true);
            break;
        default: {
            unsigned long ul = c.fLong ? val.number : static_cast<uint16_t>(val.number);
            std::snprintf(ac, sizeof ac, c.letter == 'x' ? "%lx" : c.letter == 'X' ? "%lX" : "%lu", ul);
            out += Pad(ac, c, true);
            break;
        }
        }
    }
    return out.substr(0, kMaxOut);
}

using fuzzinput::Reader;

// One piece of a built format from two input bytes.
std::string BuiltPiece(uint8_t a, uint8_t b)
{
    static const char kLetters[] = "scdiuxX%lq";
    if ((a & 3) == 0)
        return std::string(1, static_cast<char>(b == '%' || b == 0 ? '#' : b)); // a literal byte
    std::string s = "%";
    if (a & 4) s += '-';
    if (a & 8) s += '0';
    if (a & 16) s += std::to_string(b % 21);
    if (a & 32) s += std::to_string(1000 + b); // wider than the output can be
    size_t letter = (a >> 6) | ((b & 3) << 2);
    if (letter < sizeof kLetters - 1) {
        if (kLetters[letter] == 'l')
            s += "l";
        else if (kLetters[letter] != 'q' && (a & 1) && (a & 2))
            s += std::string("l") + kLetters[letter];
        else
            s += kLetters[letter];
    }
    return s;
}

char *gpcOut = nullptr;

// wsprintf called with the values as the conversions want them: texts as
// pointers, the rest as int or unsigned.
template <int Left, typename... A>
int Format(const char *pszFormat, const std::vector<Value> &values, size_t i, A... args)
{
    if constexpr (Left == 0) {
        return wsprintf(gpcOut, pszFormat, args...);
    } else {
        if (i == values.size())
            return wsprintf(gpcOut, pszFormat, args...);
        const Value &v = values[i];
        switch (v.kind) {
        case K_TEXT: return Format<Left - 1>(pszFormat, values, i + 1, args..., v.text.c_str());
        case K_INT: return Format<Left - 1>(pszFormat, values, i + 1, args..., static_cast<int>(v.number));
        default: return Format<Left - 1>(pszFormat, values, i + 1, args..., static_cast<unsigned>(v.number));
        }
    }
}

constexpr size_t kMaxConversions = 4;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Reader in{data, size};
    uint8_t mode = in.byte();
    std::string fmt;
    const Template *prTemplate = nullptr;
    if (mode < 0x80) {
        prTemplate = &kTemplates[mode % kTemplateCount];
        fmt = prTemplate->psz;
    } else {
        size_t pieces = (mode & 7) + 1;
        for (size_t i = 0; i < pieces; ++i) {
            uint8_t a = in.byte(), b = in.byte();
            fmt += BuiltPiece(a, b);
        }
    }
    std::vector<Piece> pieces = Parse(fmt);
    std::vector<Value> values;
    for (const Piece &p : pieces) {
        if (!p.fConv)
            continue;
        Value v{KindOf(p.conv), {}, 0};
        if (v.kind == K_TEXT)
            v.text = in.bytes(in.number(2) % 1101);
        else
            v.number = in.number(p.conv.fLong || p.conv.letter == 'l' ? 4 : 2);
        values.push_back(v);
    }
    if (values.size() > kMaxConversions)
        return 0;

    // Exactly what the formatter may write: 1024 characters and the NUL.
    gpcOut = static_cast<char *>(std::malloc(kMaxOut + 1));
    int n = Format<kMaxConversions>(fmt.c_str(), values, 0);
    std::string got(gpcOut, n < 0 ? 0 : static_cast<size_t>(n));
    bool fTerminated = n >= 0 && static_cast<size_t>(n) <= kMaxOut && gpcOut[n] == '\0';
    std::free(gpcOut);

    std::string want = Reference(pieces, values);
    if (!fTerminated)
        Fail("count or NUL wrong for", "\"" + fmt + "\": " + std::to_string(n));
    if (got != want)
        Fail("output differs for", "\"" + fmt + "\": \"" + got + "\" expected \"" + want + "\"");

    // The system's command buffers hold RSD_CMD_BUFF_SIZE bytes: with the
    // values it passes (each within its field), every command fits.
    if (prTemplate != nullptr) {
        bool fWithin = true;
        size_t t = 0;
        for (const Value &v : values)
            if (v.kind == K_TEXT)
                fWithin = fWithin && std::strlen(v.text.c_str()) <= prTemplate->maxValue[t++];
        if (fWithin && want.size() >= RSD_CMD_BUFF_SIZE)
            Fail("a command does not fit its buffer:", fmt);
    }
    return 0;
}
