// wsprintf as the system formats commands and trace texts with it.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "win16.h"

namespace {

// Compares the text and the returned count of wsprintf with literal expectations, first over a
// table of small cases and then for one whole frame and for output past the length limit. A
// FormatCase pairs the expected text with a callable that does the formatting, because the
// argument list differs in number and type from case to case. The last test reaches wvsprintf
// through a small variadic helper, as a va_list can only be made inside such a function.
struct FormatCase {
    std::string                 sExpected;
    std::function<int(char *)> format;
};

TEST(Wsprintf, FormatsTheConversionsTheSystemUses)
{
    // A width is a minimum and does not cut: "%-3s" still gives all of "abcdef". For the 16-bit
    // cases, 70000 is 0x11170, whose low half 0x1170 is 4464, and 0x18000 keeps 0x8000, which
    // reads as -32768 when signed. In "%05i" the zeros go between the sign and the digits, and the
    // sign counts towards the width, so -42 becomes "-0042".
    const FormatCase cases[] = {
        {"plain text", [](char *b) { return wsprintf(b, "plain text"); }},
        {"100%", [](char *b) { return wsprintf(b, "100%%"); }},
        {"abc", [](char *b) { return wsprintf(b, "%s", "abc"); }},
        {"[       12345]", [](char *b) { return wsprintf(b, "[%12s]", "12345"); }},
        {"[pw              ]", [](char *b) { return wsprintf(b, "[%-16s]", "pw"); }},
        {"[  pass]", [](char *b) { return wsprintf(b, "[%6s]", "pass"); }},
        {"[1234567890123]", [](char *b) { return wsprintf(b, "[%12s]", "1234567890123"); }},
        {"[abcdef]", [](char *b) { return wsprintf(b, "[%-3s]", "abcdef"); }},
        {"[]", [](char *b) { return wsprintf(b, "[%s]", ""); }},
        {"[(null)]", [](char *b) { return wsprintf(b, "[%s]", static_cast<const char *>(nullptr)); }},
        {"A-B", [](char *b) { return wsprintf(b, "%c-%c", 'A', 'B'); }},
        // 16-bit conversions take the low half of the argument.
        {"54", [](char *b) { return wsprintf(b, "%i", 54); }},
        {"-1", [](char *b) { return wsprintf(b, "%d", -1); }},
        {"4464", [](char *b) { return wsprintf(b, "%i", 70000); }},
        {"-32768", [](char *b) { return wsprintf(b, "%i", 0x18000); }},
        {"65535", [](char *b) { return wsprintf(b, "%u", -1); }},
        {"2345", [](char *b) { return wsprintf(b, "%x", 0x12345); }},
        {"CDEF", [](char *b) { return wsprintf(b, "%X", 0xABCDEF); }},
        {"   42|42   |-0042", [](char *b) { return wsprintf(b, "%5i|%-5i|%05i", 42, 42, -42); }},
        // 32-bit conversions.
        {"-70000", [](char *b) { return wsprintf(b, "%li", -70000); }},
        {"2147483647", [](char *b) { return wsprintf(b, "%ld", 2147483647); }},
        {"4294967295", [](char *b) { return wsprintf(b, "%lu", 0xFFFFFFFFu); }},
        {"deadbeef", [](char *b) { return wsprintf(b, "%lx", 0xDEADBEEFu); }},
        {"DEADBEEF", [](char *b) { return wsprintf(b, "%lX", 0xDEADBEEFu); }},
        // "%l" alone: an unsigned 32-bit decimal; what follows is text.
        {"Time is 4000000000", [](char *b) { return wsprintf(b, "Time is %l", 4000000000u); }},
        {"Goal is 7;", [](char *b) { return wsprintf(b, "Goal is %l;", 7u); }},
        // What is not a conversion stays as written.
        {"%q %5z %", [](char *b) { return wsprintf(b, "%q %5z %"); }},
        {"50% off", [](char *b) { return wsprintf(b, "50% off"); }},
        // The system's own texts.
        {"WriteComm Length=54", [](char *b) { return wsprintf(b, "WriteComm Length=%i", int16_t{54}); }},
        {"In Q = 3; Out Q = 0",
         [](char *b) { return wsprintf(b, "In Q = %i; Out Q = %i", uint16_t{3}, uint16_t{0}); }},
        {"WriteComm Error RC=-4", [](char *b) { return wsprintf(b, "WriteComm Error RC=%i", int16_t{-4}); }},
        {"\x1b~~1}~G0  2401011200}~G3  KEY5}~{pw              }\x1b~~}",
         [](char *b) {
             return wsprintf(b, "\x1b~~1}~G0%12s}~G3%6s}~{%-16s}\x1b~~}", "2401011200", "KEY5", "pw");
         }},
        {"\x1b~~Q}~{    pass}", [](char *b) { return wsprintf(b, "\x1b~~Q}~{%8s}", "pass"); }},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.sExpected);
        char acOut[1100];
        // The filler makes a missing NUL show up: without it, leftover zero bytes could end the
        // string by chance.
        std::memset(acOut, '#', sizeof acOut);
        int cch = c.format(acOut);
        EXPECT_EQ(std::string(acOut), c.sExpected);
        // The count leaves out the NUL, so it equals the length of the expected text.
        EXPECT_EQ(cch, static_cast<int>(c.sExpected.size()));
    }
}

TEST(Wsprintf, TheSignOnFrameIs54Bytes)
{
    char acOut[128];
    // The 54 adds up as 8 for the opening and "~G0", 12 for the first field, 4 for "}~G3", 6 for
    // the second field, 3 for "}~{", 16 for the third and 5 for the closing.
    int  cch = wsprintf(acOut, "\x1b~~1}~G0%12s}~G3%6s}~{%-16s}\x1b~~}", "202401011200", "KEY123", "secret");
    EXPECT_EQ(cch, 54);
    EXPECT_EQ(std::string(acOut, 8), "\x1b~~1}~G0");
    // The last field starts at 8 + 12 + 4 + 6 + 3 = 33.
    EXPECT_EQ(std::string(acOut + 33, 16), "secret          ");
}

TEST(Wsprintf, WritesAtMost1024CharactersAndTheNul)
{
    std::string sLong(3000, 'x');
    // Each case passes the limit by another route: a long argument, a wide left padding, a right
    // padding whose width does not fit in 32 bits, and a format that is itself too long before its
    // conversion is reached.
    const std::function<int(char *)> overlong[] = {
        [&](char *b) { return wsprintf(b, "%s", sLong.c_str()); },
        [&](char *b) { return wsprintf(b, "%5000s", "a"); },
        [&](char *b) { return wsprintf(b, "%-99999999999s|", "a"); },
        [&](char *b) { return wsprintf(b, (sLong + "%i").c_str(), 5); },
    };
    for (const auto &format : overlong) {
        char acOut[1100];
        std::memset(acOut, '#', sizeof acOut);
        EXPECT_EQ(format(acOut), 1024);
        EXPECT_EQ(std::strlen(acOut), 1024u);
        // The NUL belongs at index 1024, so index 1025 is the first byte that must keep its
        // filler.
        EXPECT_EQ(acOut[1025], '#') << "wrote past the NUL";
    }
}

int FormatThroughVaList(char *pszOut, const char *pszFormat, ...)
{
    va_list va;
    va_start(va, pszFormat);
    int cch = wvsprintf(pszOut, pszFormat, va);
    va_end(va);
    return cch;
}

TEST(Wsprintf, WvsprintfTakesAVaList)
{
    char acOut[64];
    EXPECT_EQ(FormatThroughVaList(acOut, "%s=%i %l", "n", -3, 12u), 7);
    EXPECT_STREQ(acOut, "n=-3 12");
}

} // namespace
