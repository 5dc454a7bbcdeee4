// The argument test, the result writers and the decimal reader.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "process/global.h"
#include "process/rxrsrv.h"
#include "rexx/rxrargs.h"
#include "rexx/rxrframe.h"

namespace {

// Checks the routines between REXX strings and the process by tables of input and expected output.
// Arg wraps a caller's buffer without copying it, so the buffer must outlive the RXSTRING. The
// Results tests need a live process: they put a value into the record behind RxrGlobal and let a
// writer turn it into text. The argument test and the decimal reader run without one.
RXSTRING Arg(const char *psz, ULONG len)
{
    RXSTRING r;
    r.strptr = const_cast<char *>(psz);
    r.strlength = len;
    return r;
}

TEST(ArgumentTest, Table)
{
    RXSTRING one[] = {Arg("x", 1)};
    RXSTRING empty[] = {Arg("", 0)};
    // Read as unsigned this length would be 4294967295 and count as given; the case holds
    // fReqdArgs to a signed 32-bit view.
    RXSTRING negative[] = {Arg("x", static_cast<ULONG>(0xFFFFFFFFul))}; // -1 as a 32-bit count
    RXSTRING two[] = {Arg("x", 1), Arg("", 0)};
    // lArgc must equal sArgs exactly and each required string needs a length above 0. With argv
    // null and 0 required, the array must not be read.
    struct { const char *name; int32_t lArgc; RXSTRING *argv; int16_t sArgs; int16_t want; } cases[] = {
        {"one required, one given", 1, one, 1, 1},
        {"length 0", 1, empty, 1, 0},
        {"length -1", 1, negative, 1, 0},
        {"two given", 2, two, 1, 0},
        {"none given", 0, one, 1, 0},
        {"none required, none given, any argv", 0, nullptr, 0, 1},
        {"none required, one given", 1, one, 0, 0},
        {"second of two empty", 2, two, 2, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(fReqdArgs(c.lArgc, c.argv, c.sArgs), c.want) << c.name;
}

class Results : public ::testing::Test {
protected:
    void SetUp() override { gprProcNode = RxrInit(); }
    void TearDown() override { RxrCleanUp(gprProcNode); }

    std::string Value(void (*writer)(PRXSTRING))
    {
        char acBuf[256];
        memset(acBuf, 'Z', sizeof acBuf);
        // strlength goes in as the room, 256, and comes back as the text length, 2 for "24". The Z
        // fill proves that the NUL behind the text was written.
        RXSTRING r = Arg(acBuf, sizeof acBuf);
        writer(&r);
        EXPECT_EQ(r.strptr[r.strlength], '\0');
        return std::string(r.strptr, r.strlength);
    }
};

TEST_F(Results, DecimalCodes)
{
    struct { int32_t l; const char *want; } cases[] = {
        {0, "0"}, {24, "24"}, {9999, "9999"}, {-1, "-1"}, {INT32_MIN, "-2147483648"}};
    for (auto c : cases) {
        RxrGlobal()->lReturn = c.l;
        EXPECT_EQ(Value(SetReturnValue), c.want);
    }
}

TEST_F(Results, AnswerTextUpToItsNul)
{
    strcpy(RxrGlobal()->acRetStr, "RSD001abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_EQ(Value(SetReturnString), "RSD001abcdefghijklmnopqrstuvwxyz012345");
    // The writer has to stop at 80 characters by itself, as a plain strlen would run past the
    // field.
    memset(RxrGlobal()->acRetStr, 'A', sizeof RxrGlobal()->acRetStr); // no NUL at all
    EXPECT_EQ(Value(SetReturnString), std::string(80, 'A'));
}

TEST_F(Results, TooSmallBufferGetsOneOfItsOwn)
{
    // "9999" and its NUL need 5 bytes, so 2 are too few. The replacement belongs to the caller,
    // who gives it back with RexxFreeMemory.
    char acTiny[2] = {};
    RXSTRING r = Arg(acTiny, sizeof acTiny);
    RxrGlobal()->lReturn = 9999;
    SetReturnValue(&r);
    EXPECT_NE(r.strptr, acTiny);
    EXPECT_EQ(std::string(r.strptr, r.strlength), "9999");
    RexxFreeMemory(r.strptr);
}

TEST(DecimalReader, ReadsLikeAtoiWithinInt32)
{
    // Out-of-range values stick at the nearest limit instead of wrapping; in "- 3" the blank after
    // the sign leaves no digits, hence 0.
    struct { const char *text; int32_t want; } cases[] = {
        {"250", 250}, {"  -5", -5}, {"+7x", 7}, {"abc", 0}, {"", 0}, {"- 3", 0},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"12 34", 12}};
    for (auto c : cases)
        EXPECT_EQ(RxrReadDecimal(c.text, strlen(c.text)), c.want) << c.text;
    EXPECT_EQ(RxrReadDecimal("123", 2), 12) << "reads no further than its count";
}

} // namespace
