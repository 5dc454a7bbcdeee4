// The trace in the journal, caught where libsystemd would send it: which
// records go, with which priority and fields, at which level, and only
// when the process logs there at all.
#include <sys/uio.h>

#include <map>
#include <string>
#include <vector>

#include "kzmcore.h"
#include "kzmjournal.h"
#include "kzmtest.h"

using kzmtest::KernelTest;

namespace {

using Entry = std::map<std::string, std::string>;
// Filled by Catch in sending order and emptied in SetUp; the tests also clear it between rounds,
// so indexes count from the last clear.
std::vector<Entry> g_sent;

// Takes the place of the real sink and copies each field out of the iovec. The split is at the
// first '=', so a value may hold more of them: "MESSAGE=In Q = 0; Out Q = 0" gives the key MESSAGE
// and the value "In Q = 0; Out Q = 0".
int Catch(const struct iovec *iov, int n)
{
    Entry e;
    for (int i = 0; i < n; ++i) {
        std::string field(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
        auto eq = field.find('=');
        // Without a '=' the whole text becomes the key with an empty value; a field name sent
        // twice keeps only its last value.
        e[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
    }
    g_sent.push_back(e);
    return 0;
}

class Journal : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        TraceAll(P);
        // The test runner's own environment may carry these two, and either could change what is
        // sent.
        unsetenv("JOURNAL_STREAM");
        unsetenv("QVTKZM_LOG_LEVEL");
        setenv("QVTKZM_LOG", "journal", 1);
        // Reset after the variables are set, so that the journal's state follows them; the tests
        // that change a variable repeat this order.
        kzm::JournalReset();
        before = kzm::SetJournalSink(Catch);
        g_sent.clear();
    }
    void TearDown() override
    {
        // The former sink goes back and the variables are cleared before the last reset, so no
        // later test inherits the catcher or the settings.
        kzm::SetJournalSink(before);
        unsetenv("QVTKZM_LOG");
        unsetenv("QVTKZM_LOG_LEVEL");
        kzm::JournalReset();
        KernelTest::TearDown();
    }

    // One of each kind: a comment of the system, a call's end that
    // succeeded and one that failed, the kernel's complaint.
    void TraceOneOfEach()
    {
        _SendTrace(P, COMMNT_EVENT, "rxrcom", 10, "In Q = 0; Out Q = 0");
        KzmTraceCallEnd(P, "rxrrexx", 20, "RSDSetup: code 0", "RSDSetup", "0", nullptr, 0);
        KzmTraceCallEnd(P, "rxrrexx", 21, "RSDSignon: code 19", "RSDSignon", "19",
                        "RSDSetup has not succeeded yet", 1);
        KzmTraceCallEnd(P, "rxrrexx", 22, "RSDSignon: text, 38 characters", "RSDSignon", nullptr, nullptr, 0);
        // The address is valid memory but no message of the kernel, which draws the complaint. It
        // must stay the last call here, as the tests look for the complaint at the end of g_sent.
        RETMSG(reinterpret_cast<msgheader *>(&g_sent), P, 1, "test", 30); // not a message: complained of
    }

    static std::vector<std::string> Messages()
    {
        std::vector<std::string> v;
        for (const Entry &e : g_sent)
            v.push_back(e.at("PRIORITY") + " " + e.at("MESSAGE"));
        return v;
    }

    kzm::JournalSink before = nullptr;
};

TEST_F(Journal, EachRecordGoesWithItsPriorityAndTheCallsFields)
{
    // At the default level the comment would be held back and the indexes below would shift by
    // one.
    setenv("QVTKZM_LOG_LEVEL", "debug", 1);
    kzm::JournalReset();
    TraceOneOfEach();
    ASSERT_GE(g_sent.size(), 5u);
    EXPECT_EQ(g_sent[0].at("PRIORITY"), "7");
    EXPECT_EQ(g_sent[0].at("MESSAGE"), "In Q = 0; Out Q = 0");
    EXPECT_EQ(g_sent[0].at("QVTKZM_PROCESS"), "TEST");
    EXPECT_EQ(g_sent[0].at("QVTKZM_MODULE"), "rxrcom");
    EXPECT_EQ(g_sent[0].at("QVTKZM_LINE"), "10");
    EXPECT_EQ(g_sent[0].at("QVTKZM_EVENT"), "33");
    EXPECT_EQ(g_sent[0].count("QVTKZM_CALL"), 0u);

    EXPECT_EQ(g_sent[1].at("PRIORITY"), "6");
    EXPECT_EQ(g_sent[1].at("QVTKZM_CALL"), "RSDSetup");
    EXPECT_EQ(g_sent[1].at("QVTKZM_CODE"), "0");
    EXPECT_EQ(g_sent[2].at("PRIORITY"), "4");
    EXPECT_EQ(g_sent[2].at("QVTKZM_CALL"), "RSDSignon");
    EXPECT_EQ(g_sent[2].at("QVTKZM_CODE"), "19");
    EXPECT_EQ(g_sent[2].at("QVTKZM_REASON"), "RSDSetup has not succeeded yet");
    // The reason is sent twice: as a field of its own and in parentheses behind the text.
    EXPECT_EQ(g_sent[2].at("MESSAGE"), "RSDSignon: code 19 (RSDSetup has not succeeded yet)");
    EXPECT_EQ(g_sent[3].at("PRIORITY"), "6");
    EXPECT_EQ(g_sent[3].count("QVTKZM_CODE"), 0u) << "a text result has no code";
    EXPECT_EQ(g_sent.back().at("PRIORITY"), "4");
    EXPECT_NE(g_sent.back().at("MESSAGE").find("RETMSG"), std::string::npos) << g_sent.back().at("MESSAGE");
}

TEST_F(Journal, TheLevelKeepsWhatIsLessUrgent)
{
    struct Case {
        const char *level;
        std::vector<std::string> sent;
    } cases[] = {
        {"warning", {"4 RSDSignon: code 19 (RSDSetup has not succeeded yet)"}},
        {"info", {"6 RSDSetup: code 0", "4 RSDSignon: code 19 (RSDSetup has not succeeded yet)", "6 RSDSignon: text, 38 characters"}},
        {"", {"6 RSDSetup: code 0", "4 RSDSignon: code 19 (RSDSetup has not succeeded yet)", "6 RSDSignon: text, 38 characters"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        setenv("QVTKZM_LOG_LEVEL", c.level, 1);
        kzm::JournalReset();
        g_sent.clear();
        TraceOneOfEach();
        std::vector<std::string> got = Messages();
        // The complaint has priority 4, so it passes even at "warning". Its wording is not fixed
        // here, so it is counted and then dropped before the comparison.
        ASSERT_EQ(got.size(), c.sent.size() + 1) << "and the complaint";
        got.pop_back();
        EXPECT_EQ(got, c.sent);
    }
    // Set while the process runs, as kzmsend log does.
    kzm::SetJournalLevel(kzm::kLogDebug);
    g_sent.clear();
    TraceOneOfEach();
    EXPECT_EQ(g_sent.size(), 5u);
}

// QVTKZM_LOG decides first: "journal" sends without a stream and "off" is silent even with a
// matching one. When it is unset, JOURNAL_STREAM must name the device and inode of standard error.
TEST_F(Journal, OnlyWhenTheProcessLogsThere)
{
    struct Case {
        const char *log;
        const char *stream; // JOURNAL_STREAM; "stderr": standard error's own
        bool        sent;
    } cases[] = {
        {"journal", nullptr, true}, {"off", "stderr", false}, {nullptr, "stderr", true},
        {nullptr, "1:2", false},    {nullptr, nullptr, false}, {nullptr, "junk", false},
    };
    struct stat st;
    ASSERT_EQ(fstat(2, &st), 0);
    // The form systemd gives JOURNAL_STREAM, device and inode in decimal with a colon between.
    const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.log ? c.log : "-") + " " + (c.stream ? c.stream : "-"));
        if (c.log)
            setenv("QVTKZM_LOG", c.log, 1);
        else
            unsetenv("QVTKZM_LOG");
        if (c.stream)
            setenv("JOURNAL_STREAM", std::string(c.stream) == "stderr" ? own.c_str() : c.stream, 1);
        else
            unsetenv("JOURNAL_STREAM");
        kzm::JournalReset();
        g_sent.clear();
        TraceOneOfEach();
        EXPECT_EQ(!g_sent.empty(), c.sent);
        EXPECT_EQ(kzm::JournalOn(), c.sent);
    }
    // TearDown does not clear this one.
    unsetenv("JOURNAL_STREAM");
}

TEST_F(Journal, ARepeatIsCountedAndTheCountSentBeforeTheNextRecord)
{
    // The first of the five goes out at once and the other four are only counted, so one message
    // is there until a different record arrives and pushes the count out ahead of itself.
    for (int i = 0; i < 5; ++i)
        KzmTraceCallEnd(P, "rxrrexx", 20, "RSDBlockWait: code 0", "RSDBlockWait", "0", nullptr, 0);
    EXPECT_EQ(Messages(), std::vector<std::string>{"6 RSDBlockWait: code 0"});
    KzmTraceCallEnd(P, "rxrrexx", 21, "RSDSetup: code 0", "RSDSetup", "0", nullptr, 0);
    KzmTraceCallEnd(P, "rxrrexx", 21, "RSDSetup: code 0", "RSDSetup", "0", nullptr, 0);
    // No further record follows to push out the second count, so the flush has to send it.
    KzmTraceFlush();
    EXPECT_EQ(Messages(), (std::vector<std::string>{"6 RSDBlockWait: code 0", "6 the last line 4 times more",
                                                    "6 RSDSetup: code 0", "6 the last line 1 times more"}));
}

TEST_F(Journal, TextIsEscapedAsInTheTraceFile)
{
    // SetUp left the level unset, so this comment is dropped; the same text sent again at debug is
    // the one record expected.
    _SendTrace(P, COMMNT_EVENT, "rxrcom", 1, "a\nb\\c\x1b");
    setenv("QVTKZM_LOG_LEVEL", "debug", 1);
    kzm::JournalReset();
    _SendTrace(P, COMMNT_EVENT, "rxrcom", 1, "a\nb\\c\x1b");
    ASSERT_EQ(g_sent.size(), 1u) << "at info the comment stays out";
    // The backslash is escaped too, as \x5c, so a literal "\x0a" in a text cannot be mistaken for
    // an escaped newline.
    EXPECT_EQ(g_sent[0].at("MESSAGE"), "a\\x0ab\\x5cc\\x1b");
}

} // namespace
