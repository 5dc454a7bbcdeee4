// The one table of codes and reasons: every code the system gives has its
// meaning there, every reason belongs to a code, and the README's table of
// codes and qvtrxr(7)'s list say, word for word, what the table says.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process/rxrcodes.h"
#include "process/rxrreasons.h"
#include "support/paths.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>; // codes, meaning

std::string ReadSource(const std::string &relative)
{
    std::ifstream in(qvt::test::SourceDir() + "/" + relative);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every occurrence of from in s, replaced by to.
std::string Replaced(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A markdown link "[text](target)" as its text.
std::string LinksAsText(std::string s)
{
    for (size_t open = s.find('['); open != std::string::npos; open = s.find('[', open + 1)) {
        size_t close = s.find("](", open);
        size_t end = close == std::string::npos ? close : s.find(')', close);
        if (end == std::string::npos)
            break;
        s = s.substr(0, open) + s.substr(open + 1, close - open - 1) + s.substr(end + 1);
    }
    return s;
}

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

Rows CodeTable()
{
    Rows rows;
    for (size_t i = 0; i < cRxrCodeMeanings; ++i)
        rows.emplace_back(arRxrCodeMeanings[i].pszCodes, arRxrCodeMeanings[i].pszMeaning);
    return rows;
}

// The README's "| Code | Meaning |" table, as a reader sees it: code
// spans and links are text.
Rows ReadmeTable()
{
    std::istringstream in(ReadSource("README.md"));
    Rows rows;
    bool fIn = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "| Code | Meaning |") {
            fIn = true;
            continue;
        }
        if (!fIn)
            continue;
        if (line.rfind("|", 0) != 0)
            break;
        if (line.rfind("|---", 0) == 0)
            continue;
        line = LinksAsText(Replaced(line, "`", ""));
        size_t bar = line.find('|', 1);
        rows.emplace_back(Trim(line.substr(1, bar - 1)), Trim(line.substr(bar + 1, line.size() - bar - 2)));
    }
    return rows;
}

// The entries of qvtrxr(7)'s RESULT CODES: ".TP", ".B codes", the text.
Rows ManualList()
{
    std::istringstream in(ReadSource("docs/man/qvtrxr.7.in"));
    Rows rows;
    bool fIn = false;
    auto text = [](std::string s) {
        s = Replaced(s, "\\(en", "-");
        for (const char *font : {"\\fB", "\\fI", "\\fR", "\\fP"})
            s = Replaced(s, font, "");
        s = Replaced(s, "\\-", "-");
        return Replaced(s, "\\e", "\\");
    };
    for (std::string line; std::getline(in, line);) {
        if (line == ".SH RESULT CODES") {
            fIn = true;
            continue;
        }
        if (!fIn)
            continue;
        if (line.rfind(".SH", 0) == 0)
            break;
        if (line == ".TP")
            continue;
        if (line.rfind(".B ", 0) == 0) {
            std::string codes = line.substr(3);
            if (codes.size() >= 2 && codes.front() == '"' && codes.back() == '"')
                codes = codes.substr(1, codes.size() - 2);
            rows.emplace_back(text(codes), "");
            continue;
        }
        if (rows.empty())
            continue;
        std::string &meaning = rows.back().second;
        meaning += (meaning.empty() ? "" : " ") + text(line);
    }
    // A sentence there: its first letter is a capital, and it ends with a
    // full stop.
    for (auto &row : rows) {
        std::string &m = row.second;
        if (!m.empty() && m.back() == '.')
            m.pop_back();
        if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && m.rfind("RSD", 0) != 0)
            m[0] = static_cast<char>(m[0] - 'A' + 'a');
    }
    return rows;
}

void ExpectSameRows(const Rows &want, const Rows &got, const char *where)
{
    ASSERT_EQ(got.size(), want.size()) << where << " has " << got.size() << " codes, the table " << want.size();
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << where << ", row " << i;
        EXPECT_EQ(got[i].second, want[i].second) << where << ", the meaning of " << want[i].first;
    }
}

TEST(CodeTable, TheReadmesTableOfCodesIsTheCodesTable)
{
    ExpectSameRows(CodeTable(), ReadmeTable(), "README.md");
}

TEST(CodeTable, TheManualsListOfCodesIsTheCodesTable)
{
    ExpectSameRows(CodeTable(), ManualList(), "qvtrxr(7)");
}

// Every code a call can give is in the table, and every reason gives a
// code that is (InitializeRsdRxApi's values are its own, not codes).
TEST(CodeTable, EveryCodeHasItsMeaningAndEveryReasonItsCode)
{
    const int32_t codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9,
                             RXR_RC_LOCAL_ZERO, RXR_RC_LOCAL_X, RXR_RC_SUP_ZERO, RXR_RC_SUP_X,
                             RXR_RC_FILE, RXR_RC_PORT, RXR_RC_SETUP_DATA, RXR_RC_ARGUMENT,
                             RXR_RC_NOT_SET_UP, RXR_RC_NO_KEYS, RXR_RC_NO_REPLY, RXR_RC_PROCESS_FAILED};
    for (int32_t code : codes)
        EXPECT_STRNE(RxrCodeMeaning(code), "") << code;
    for (int32_t none : {int32_t{0}, int32_t{17}, int32_t{22}, int32_t{23}, int32_t{RXR_RC_TEXT}})
        EXPECT_STREQ(RxrCodeMeaning(none), "") << none;
    for (const rxrreason &r : arRxrReasons) {
        if (r.eWhy == RXR_WHY_NONE || r.eWhy >= RXR_WHY_INIT_EXISTS)
            continue;
        EXPECT_STRNE(r.pszFormat, "") << int(r.eWhy);
        for (int32_t code = r.lFirst; code <= r.lLast; ++code)
            EXPECT_STRNE(RxrCodeMeaning(code), "") << "case " << int(r.eWhy) << " gives " << code;
    }
}

// A call shows the reason noted for the code it gave, and the code's
// meaning otherwise; a case that is no failure makes its code none.
TEST(CallReason, IsTheOneNotedForItsCodeElseTheCodesMeaning)
{
    RxrCallWhyForget();
    EXPECT_STREQ(RxrCallWhyFor(RXR_RC_NO_REPLY), RxrCodeMeaning(RXR_RC_NO_REPLY));
    RxrWhyPut(RxrCallWhy(), RXR_RC_NO_REPLY, RXR_WHY_SILENT);
    EXPECT_STREQ(RxrCallWhyFor(RXR_RC_NO_REPLY), "no answer from the device within 10 seconds");
    EXPECT_STREQ(RxrCallWhyFor(RXR_RC_ARGUMENT), RxrCodeMeaning(RXR_RC_ARGUMENT))
        << "a reason noted for another code is not this one's";
    EXPECT_TRUE(RxrCallFailed(RXR_RC_NO_REPLY));
    EXPECT_FALSE(RxrCallFailed(RXR_RC_OK));
    EXPECT_FALSE(RxrCallFailed(RXR_RC_TEXT));

    RxrWhyPut(RxrCallWhy(), -1, RXR_WHY_INIT_EXISTS);
    EXPECT_FALSE(RxrCallFailed(-1)) << "a process that exists already";
    RxrWhyPut(RxrCallWhy(), -1, RXR_WHY_INIT_FAILED);
    EXPECT_TRUE(RxrCallFailed(-1)) << "a process that cannot be made";

    // The subject goes in front of the cases that name it, cut when long.
    RxrCallWhyForget();
    RxrCallWhySubject("/tmp/a file", 11);
    RxrWhyPut(RxrCallWhy(), RXR_RC_FILE, RXR_WHY_FILE, "not a regular file");
    EXPECT_STREQ(RxrCallWhy()->szText, "\"/tmp/a file\": not a regular file");
    const std::string longName(200, 'n');
    RxrCallWhySubject(longName.c_str(), longName.size());
    RxrWhyPut(RxrCallWhy(), RXR_RC_FILE, RXR_WHY_FILE, "not a regular file");
    EXPECT_EQ(std::string(RxrCallWhy()->szText), "\"" + std::string(80, 'n') + "...\": not a regular file");
    RxrCallWhyForget();
}

} // namespace
