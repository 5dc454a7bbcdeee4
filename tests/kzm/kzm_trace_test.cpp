// Traces: the texts of each event, the ring, the kernel's own service
// records, and the trace file (mode, cap, flushing, no secrets).
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "kzmtest.h"
#include "support/text.h"

using kzmtest::KernelTest;

namespace {

using qvt::test::IsWallClockTime;

namespace fs = std::filesystem;

// A message's name is found by its type: 2000 gives the first entry and 2004 the fifth, as the
// expected texts further down show, while 2203 has no entry and is traced without a name. The
// table is handed over as a bare pointer with no length, so keep the order and the number of
// entries in step with the types.
const char *const apszPrivateNames[] = {"RSD_TIMESTMP_RECD", "RSD_ID_RECD", "RSD_SESSKEY_RECD",
                                        "RSD_AUTHENTICATE", "RSD_RSP_AUTH"};

// Opens the path afresh on each call, so it sees what has reached the file at that moment. A file
// that cannot be opened gives an empty string, the same as an empty file.
std::string FileText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The line ends are dropped and a trailing one adds no empty element: "a\nb\n" and "a\nb" both
// give two lines. Tests that care about the final line end must look at the text itself.
std::vector<std::string> Lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        v.push_back(line);
    return v;
}

// The search goes on one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa".
size_t Count(const std::string &s, const std::string &part)
{
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        ++n;
    return n;
}

// Gives a test a directory of its own, and undoes the two environment variables and the open trace
// file afterwards, since these belong to the process and would carry over into the next test.
class Traces : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char acDir[] = "/tmp/kzmtraceXXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        dir = acDir;
    }
    void TearDown() override
    {
        // The variables go first because KzmTraceReopen acts on what they say at the time of the
        // call. Reopening while the path was still set would open the file again just before its
        // directory is removed.
        unsetenv("QVTKZM_TRACE");
        unsetenv("QVTKZM_TRACE_MAX");
        KzmTraceReopen(); // closes the file
        std::error_code ec;
        // With the error code a failed removal does not throw, so the base class's TearDown below
        // still runs.
        fs::remove_all(dir, ec);
        KernelTest::TearDown();
    }

    // Starts tracing to a file of the test's own directory.
    fs::path OpenFile(const char *pszName = "trace", const char *pszMax = nullptr)
    {
        fs::path path = dir / pszName;
        setenv("QVTKZM_TRACE", path.c_str(), 1);
        // Without a maximum the variable is removed, not left alone, so that a cap from an earlier
        // OpenFile in the same test does not apply to this file.
        if (pszMax != nullptr)
            setenv("QVTKZM_TRACE_MAX", pszMax, 1);
        else
            unsetenv("QVTKZM_TRACE_MAX");
        // An EXPECT and not an ASSERT, because the fatal form returns without a value and cannot
        // be used in a function that returns a path.
        EXPECT_TRUE(KzmTraceReopen()) << path;
        return path;
    }

    // usLine stands in for the place of the call. The repeat tests rely on it: the same text from
    // another line is another record.
    void Comment(const char *pszText, uint16_t usLine = 1)
    {
        _SendTrace(P, COMMNT_EVENT, "test", usLine, pszText);
    }

    fs::path dir;
};

// Sends one record per case and compares the ring's text with the expected one. The last case uses
// an event number with no text of its own: the record is still made, with its event and an empty
// text.
TEST_F(Traces, EachEventsValuesAreRenderedAsDocumented)
{
    // An arbitrary address that is printed and not followed, so the expected texts can spell out
    // its digits.
    void *pv = reinterpret_cast<void *>(uintptr_t{0x12ab0});
    struct Case {
        uint16_t                  event;
        std::function<void()>     send;
        const char               *text;
    } cases[] = {
        {CALLSMI_EVENT,
         [&] { _SendTrace(P, CALLSMI_EVENT, "kzmstat", 1, "RXRStates", "IDLE", uint32_t{2203}, pv); },
         "table=RXRStates state=IDLE input=2203 param=0x12ab0"},
        {CALLSMI_EVENT,
         [&] {
             // The edge values of this event: a null string reads "(null)", a null pointer "0x0",
             // and 0xFFFFFFFF must come out unsigned as 4294967295, not as -1.
             _SendTrace(P, CALLSMI_EVENT, "kzmstat", 1, "T", static_cast<const char *>(nullptr),
                        uint32_t{0xFFFFFFFF}, static_cast<void *>(nullptr));
         },
         "table=T state=(null) input=4294967295 param=0x0"},
        {CALLSMO_EVENT, [&] { _SendTrace(P, CALLSMO_EVENT, "kzmstat", 1, "ERROR", int32_t{-1}); },
         "state=ERROR value=-1"},
        {CALLSMO_EVENT, [&] { _SendTrace(P, CALLSMO_EVENT, "kzmstat", 1, "UNKNOWN", int32_t{2}); },
         "state=UNKNOWN value=2"},
        {GETUMEM_EVENT,
         [&] { _SendTrace(P, GETUMEM_EVENT, "rxrsrv", 1, uint32_t{232}, pv); },
         "length=232 address=0x12ab0"},
        {RETUMEM_EVENT, [&] { _SendTrace(P, RETUMEM_EVENT, "rxrsrv", 1, pv); },
         "address=0x12ab0"},
        {COMMNT_EVENT, [&] { _SendTrace(P, COMMNT_EVENT, "rxrcom", 1, "In Q = 0; Out Q = 0"); },
         "In Q = 0; Out Q = 0"},
        {KZMSVC_EVENT, [&] { _SendTrace(P, KZMSVC_EVENT, "x", 1, "service text"); },
         "service text"},
        {7, [&] { _SendTrace(P, 7, "x", 1, 1, 2, 3); }, ""},
    };
    for (const Case &c : cases) {
        // Emptied for each case, so that a size of 1 below proves that this one call made exactly
        // one record.
        KzmTraceClear();
        c.send();
        auto v = KzmTraceSnapshot();
        ASSERT_EQ(v.size(), 1u) << c.text;
        EXPECT_EQ(v[0].usEvent, c.event);
        EXPECT_EQ(v[0].sText, c.text);
    }
}

// Four records: two from a live node, one from a node the kernel does not know and one from no
// node at all, with null module and text.
TEST_F(Traces, ARecordNamesTimeProcessModuleAndLine)
{
    std::strcpy(P->szName, "RXR");
    _SendTrace(P, COMMNT_EVENT, "rxrcom", 1239, "WriteComm Length=5");
    _SendTrace(P, COMMNT_EVENT, "rxrcom", 1240, "WriteComm Length=6");
    // Zeroed storage on the stack that never came from GETEXTPROCNODE. Its name is filled in so
    // that reading it would show up as "FAKE" instead of the empty process name expected below.
    procnode rFake{};
    std::strcpy(rFake.szName, "FAKE");
    _SendTrace(&rFake, COMMNT_EVENT, "other", 7, "from no node");
    _SendTrace(nullptr, COMMNT_EVENT, nullptr, 8, static_cast<const char *>(nullptr));

    auto v = KzmTraceSnapshot();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].sProcess, "RXR");
    EXPECT_EQ(v[0].sModule, "rxrcom");
    EXPECT_EQ(v[0].usLine, 1239);
    EXPECT_EQ(v[0].sText, "WriteComm Length=5");
    // Not strictly less, since two records made back to back may get the same clock reading.
    EXPECT_LE(v[0].ullTimeNs, v[1].ullTimeNs);
    EXPECT_NE(v[0].ullTimeNs, 0u);
    EXPECT_EQ(v[2].sProcess, "") << "a pointer that is no live node is not read";
    EXPECT_EQ(v[3].sModule, "");
    EXPECT_EQ(v[3].sText, "(null)");
}

// Writes 100 records more than the ring holds. With a capacity of 1024 that makes records 0 to
// 1123, of which 0 to 99 are overwritten and 100 to 1123 remain, oldest first.
TEST_F(Traces, TheRingKeepsTheNewestRecordsUpToItsCapacity)
{
    const size_t cap = KzmTraceRingCapacity();
    ASSERT_GE(cap, 1024u);
    // The count of records runs on across tests and clears, so the checks compare with its value
    // at the start.
    uint64_t before = KzmTraceRecordsWritten();
    char ac[32];
    for (size_t i = 0; i < cap + 100; ++i) {
        std::snprintf(ac, sizeof ac, "record %zu", i);
        Comment(ac);
    }
    EXPECT_EQ(KzmTraceRecordsWritten(), before + cap + 100);
    auto v = KzmTraceSnapshot();
    ASSERT_EQ(v.size(), cap);
    EXPECT_EQ(v.front().sText, "record 100");
    EXPECT_EQ(v.back().sText, "record " + std::to_string(cap + 99));

    KzmTraceClear();
    EXPECT_TRUE(KzmTraceSnapshot().empty());
    EXPECT_EQ(KzmTraceRecordsWritten(), before + cap + 100) << "clearing keeps the count";
}

// The text is 50 characters over the limit. It is cut at exactly KZM_TRACE_TEXT_MAX, with no mark
// that something is missing.
TEST_F(Traces, LongTextsAreCutToTheLimit)
{
    std::string sLong(KZM_TRACE_TEXT_MAX + 50, 'x');
    Comment(sLong.c_str());
    auto v = KzmTraceSnapshot();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].sText, sLong.substr(0, KZM_TRACE_TEXT_MAX));
}

// Runs the kernel services in a fixed order and compares their records one by one, so a call added
// or moved here shifts the expected list below. The line numbers passed are made up; the first of
// them is checked at the end.
TEST_F(Traces, KernelCallsWriteServiceRecordsWhenTheNodeWantsThem)
{
    TraceAll(P);
    P->gprTraceInfo->gpagpcPrivateMsgNames = apszPrivateNames;
    procnode *R = GETEXTPROCNODE();

    msgheader *m = GETMSG(2000, 14, P, 1, "rxrrexx", 10);
    QUEUEMSG(m, &P->rmqInternal, P, 1, "rxrrexx", 11);
    // This queue is empty: the call answers null and writes no record, which is why the expected
    // list goes straight from QUEUEMSG to RECEIVENEXTMSG.
    EXPECT_EQ(DEQUEUEMSG(&P->nExt.rWinExt.rmqSynchMsg, P, 1, "rxrmain", 12), nullptr);
    m = RECEIVENEXTMSG(&P->rmqInternal, P, 1, "rxrmain", 13);
    // The flag decides the list the message is put on: the same message that was queued as
    // "normal" before is now expected with "list=priority".
    m->fPriority = 1;
    QUEUEMSG(m, &P->rmqInternal, P, 1, "rxrmain", 14);
    m = DEQUEUEMSG(&P->rmqInternal, P, 1, "rxrmain", 15);
    RETMSG(m, P, 1, "rxrmain", 16);
    // GETMSG is an argument here, so its record comes before that of SENDBYPID. Sending fills in
    // sender and receiver, which stay 0 for a message merely queued as above.
    SENDBYPID(R->nPid, GETMSG(2004, 17, P, 1, "rxrstate", 17), P, 1, "rxrstate", 18);
    // No process has the id 0, so the record ends in "no such process". Type 2203 also lies
    // outside the name table, so the text has no name part.
    SENDBYPID(0, GETMSG(2203, 17, P, 1, "rxrstate", 19), P, 1, "rxrstate", 20);
    GETGMEM(256, P, 1, "rxrsrv", 21);
    CREATERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, 9, "RXRPIDID", 4, &P->nPid, P, 1, "rxrsrv", 22);
    DELETERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, 9, "RXRPIDID", P, 1, "rxrsrv", 23);
    // The record is already gone after the call above, and this second delete must say so in its
    // text.
    DELETERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, 9, "RXRPIDID", P, 1, "rxrsrv", 24);

    std::string sP = std::to_string(P->nPid), sR = std::to_string(R->nPid);
    std::vector<std::string> want = {
        "GETMSG type=2000 length=14",
        "QUEUEMSG type=2000 name=RSD_TIMESTMP_RECD length=14 sender=0 receiver=0 list=normal",
        "RECEIVENEXTMSG type=2000 name=RSD_TIMESTMP_RECD length=14 sender=0 receiver=0",
        "QUEUEMSG type=2000 name=RSD_TIMESTMP_RECD length=14 sender=0 receiver=0 list=priority",
        "DEQUEUEMSG type=2000 name=RSD_TIMESTMP_RECD length=14 sender=0 receiver=0",
        "RETMSG type=2000 name=RSD_TIMESTMP_RECD length=14 sender=0 receiver=0",
        "GETMSG type=2004 length=17",
        "SENDBYPID type=2004 name=RSD_RSP_AUTH length=17 sender=" + sP + " receiver=" + sR,
        "GETMSG type=2203 length=17",
        "SENDBYPID type=2203 length=17 sender=" + sP + " receiver=0: no such process",
    };
    auto got = Texts(KZMSVC_EVENT);
    // Ten fixed texts and the four checked after the loop make 14. The check is fatal because the
    // lines below index that far.
    ASSERT_GE(got.size(), want.size() + 4);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << i;
    // The address differs from run to run, so only the start of the text is compared; rfind with
    // position 0 matches nowhere but at the beginning.
    EXPECT_EQ(got[want.size()].rfind("GETGMEM length=256 address=0x", 0), 0u) << got[want.size()];
    EXPECT_EQ(got[want.size() + 1], "CREATERECORD name=RXRPIDID length=4");
    EXPECT_EQ(got[want.size() + 2], "DELETERECORD name=RXRPIDID");
    EXPECT_EQ(got[want.size() + 3], "DELETERECORD name=RXRPIDID: no such record");

    auto recs = KzmTraceSnapshot();
    EXPECT_EQ(recs[0].sModule, "rxrrexx");
    EXPECT_EQ(recs[0].usLine, 10);
    EXPECT_EQ(recs[0].sProcess, "TEST");
    RETPROCNODE(R);
}

// The rule the table spells out: a message call is traced when its own flag and fTraceEnabled are
// both set and at least one of fMsgTrace and fServiceTrace is. The four calls then give four
// records, otherwise none.
TEST_F(Traces, NoServiceRecordsWithoutTheirTraceSettings)
{
    struct Case {
        const char *what;
        uint8_t     fTrace, fEnabled, fMsg, fService;
        bool        fWritten;
    } cases[] = {
        {"all on", 1, 1, 1, 1, true},
        {"message traces only", 1, 1, 1, 0, true},
        {"service traces only", 1, 1, 0, 1, true},
        {"call's flag 0", 0, 1, 1, 1, false},
        {"tracing off", 1, 0, 1, 1, false},
        {"neither kind wanted", 1, 1, 0, 0, false},
    };
    for (const Case &c : cases) {
        P->gprTraceInfo->fTraceEnabled = c.fEnabled;
        P->gprTraceInfo->fMsgTrace = c.fMsg;
        P->gprTraceInfo->fServiceTrace = c.fService;
        KzmTraceClear();
        msgheader *m = GETMSG(2200, 5, P, c.fTrace, "t", 1);
        QUEUEMSG(m, &P->rmqInternal, P, c.fTrace, "t", 2);
        RETMSG(DEQUEUEMSG(&P->rmqInternal, P, c.fTrace, "t", 3), P, c.fTrace, "t", 4);
        EXPECT_EQ(Texts(KZMSVC_EVENT).size(), c.fWritten ? 4u : 0u) << c.what;
    }
    // An internal trace chain forces tracing even with tracing off.
    int iChain = 0;
    P->gprTraceInfo->fTraceEnabled = 0;
    P->gprTraceInfo->fServiceTrace = 1;
    // Being non-null is what counts here, so the address of a local will do. fMsgTrace is still 0
    // from the last case, which leaves fServiceTrace as the kind that is wanted.
    P->gprTraceInfo->gprInternalTop = &iChain;
    KzmTraceClear();
    RETMSG(GETMSG(2200, 5, P, 1, "t", 1), P, 1, "t", 2);
    EXPECT_EQ(Texts(KZMSVC_EVENT).size(), 2u);
    // iChain ends with this function while the node lives on into TearDown, so the pointer to it
    // must not stay behind.
    P->gprTraceInfo->gprInternalTop = nullptr;
}

// Tries the widest umask and a strict one, then a file that already exists. Each pass uses a new
// name, because a file left from the first pass would not show what mode creation gives.
TEST_F(Traces, TheFileIsPrivateWhateverTheUmask)
{
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        mode_t old = umask(mask);
        fs::path path = OpenFile(mask == 0 ? "open" : "closed");
        Comment("hello");
        KzmTraceFlush();
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask strips the file type from st_mode and keeps the permission and special bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
        // umask returns the mask it replaces, so this one call both reads what the trace code left
        // in force and restores the old one.
        EXPECT_EQ(umask(old), mask) << "the process umask is left as it was";
    }
    // A file that exists with a wider mode is made private and appended to.
    fs::path path = dir / "wide";
    {
        std::ofstream(path) << "earlier line\n";
    }
    // Set explicitly because the mode the stream created the file with depends on the umask.
    chmod(path.c_str(), 0644);
    OpenFile("wide");
    Comment("later");
    KzmTraceFlush();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The old line must still be at the very start: the file was appended to, not truncated.
    EXPECT_EQ(FileText(path).rfind("earlier line\n", 0), 0u);
    EXPECT_NE(FileText(path).find("later"), std::string::npos);
}

TEST_F(Traces, TheFileRefusesALinkOrSomethingNotARegularFile)
{
    fs::path target = dir / "target";
    {
        std::ofstream(target) << "untouched\n";
    }
    fs::create_symlink(target, dir / "link");
    setenv("QVTKZM_TRACE", (dir / "link").c_str(), 1);
    // The refusal must also hold for what follows: the record and the flush below leave the link's
    // target unchanged.
    EXPECT_FALSE(KzmTraceReopen());
    Comment("must not arrive");
    KzmTraceFlush();
    EXPECT_EQ(FileText(target), "untouched\n");

    fs::path fifo = dir / "fifo";
    // Opening a FIFO for writing normally waits for a reader. There is none here, so a plain open
    // would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("QVTKZM_TRACE", fifo.c_str(), 1);
    EXPECT_FALSE(KzmTraceReopen()) << "a FIFO without a reader must neither block nor be used";
}

TEST_F(Traces, FileLinesCarryTheRecordWithUnprintableBytesEscaped)
{
    fs::path path = OpenFile();
    std::strcpy(P->szName, "RXR");
    _SendTrace(P, COMMNT_EVENT, "rxrcom", 1239, "WriteComm Length=5");
    _SendTrace(P, COMMNT_EVENT, "rxrcom", 1240, "\x1b~~1}\r\nback\\slash");
    _SendTrace(nullptr, KZMSVC_EVENT, "qvtkzm", 3, "no process");
    KzmTraceFlush();
    auto lines = Lines(FileText(path));
    // Three records, three lines: the carriage return and line feed inside the second text must
    // not split it.
    ASSERT_EQ(lines.size(), 3u);
    // <local time> <process> <event> <module>:<line> <text>
    std::istringstream in(lines[0]);
    std::string sTime, sProc, sEvent, sWhere;
    in >> sTime >> sProc >> sEvent >> sWhere;
    EXPECT_TRUE(IsWallClockTime(sTime)) << sTime;
    EXPECT_EQ(sProc, "RXR");
    EXPECT_EQ(sEvent, "33");
    EXPECT_EQ(sWhere, "rxrcom:1239");
    // The last 19 characters are the blank and the 18 of the text, so nothing may follow the text
    // on the line.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 19), " WriteComm Length=5");
    // Control bytes become \x and two hex digits, while printable ones such as ~ and } stay. The
    // backslash is escaped as well, as \x5c, so that a real one cannot be taken for the start of
    // an escape.
    EXPECT_EQ(lines[1].substr(lines[1].find("rxrcom:1240 ")),
              "rxrcom:1240 \\x1b~~1}\\x0d\\x0aback\\x5cslash");
    // Without a process the line has "-" in its place, which keeps the number of fields the same.
    EXPECT_NE(lines[2].find(" - 40 qvtkzm:3 no process"), std::string::npos) << lines[2];
    // The ring keeps the text as it stands.
    EXPECT_EQ(Texts(COMMNT_EVENT).at(1), "\x1b~~1}\r\nback\\slash");
    EXPECT_EQ(KzmTraceFileBytes(), fs::file_size(path));
}

// A thousand lines are many times the 4096 bytes allowed. The closing line has to fit under the
// cap too, so the writer must stop early enough to leave room for it; the check allows up to 300
// bytes unused.
TEST_F(Traces, TheFileStopsAtItsCapWithOneLineSayingSo)
{
    fs::path path = OpenFile("trace", "4096");
    char ac[64];
    for (int i = 0; i < 1000; ++i) { // lines that differ: a repeat is only counted
        std::snprintf(ac, sizeof ac, "a line of the poll loop, pass %d", i);
        Comment(ac);
    }
    KzmTraceFlush();
    std::string s = FileText(path);
    EXPECT_LE(s.size(), 4096u);
    EXPECT_GT(s.size(), 4096u - 300) << "the cap is used, not wasted";
    auto lines = Lines(s);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines.back().find("trace file cap of 4096 bytes reached"), std::string::npos)
        << lines.back();
    EXPECT_EQ(Count(s, "cap of"), 1u);
    EXPECT_EQ(s.back(), '\n');
    EXPECT_EQ(KzmTraceFileBytes(), s.size());

    for (int i = 0; i < 100; ++i) {
        std::snprintf(ac, sizeof ac, "more %d", i);
        Comment(ac);
    }
    KzmTraceFlush();
    EXPECT_EQ(FileText(path), s) << "nothing is written past the cap";
    EXPECT_EQ(KzmTraceSnapshot().back().sText, "more 99") << "the ring goes on";
}

// The file is at 5000 bytes before it is opened. An unchanged size means that neither the record
// nor a line about the cap was added.
TEST_F(Traces, AFileAlreadyAtTheCapGetsNothingMore)
{
    fs::path path = dir / "full";
    {
        std::ofstream(path) << std::string(5000, 'x');
    }
    OpenFile("full", "4096");
    Comment("nothing");
    KzmTraceFlush();
    EXPECT_EQ(fs::file_size(path), 5000u);
}

// None of these may act as a cap that one short line could reach: "12k" is not read as 12, and "0"
// does not mean an immediate stop. The passes append to the same file.
TEST_F(Traces, TheCapDefaultsTo16MiBForAnUnusableValue)
{
    for (const char *pszMax : {"", "lots", "-5", "0", "12k"}) {
        OpenFile("trace", pszMax);
        Comment("line");
        KzmTraceFlush();
        EXPECT_EQ(Count(FileText(dir / "trace"), "cap of"), 0u) << pszMax;
    }
}

// There is no KzmTraceFlush here on purpose: the line has to be in the file by the time
// RETPROCNODE returns.
TEST_F(Traces, TheFileIsFlushedWhenANodeIsGivenBack)
{
    fs::path path = OpenFile();
    procnode *N = GETEXTPROCNODE();
    _SendTrace(N, COMMNT_EVENT, "test", 1, "last words");
    RETPROCNODE(N);
    EXPECT_NE(FileText(path).find("last words"), std::string::npos);
}

TEST_F(Traces, TheFileIsFlushedAtExitAndAForkedChildDoesNotRepeatTheParent)
{
    // The fast style forks without starting the program again, so the child inherits the open
    // trace file and whatever the parent has pending. That is the state in which a line could come
    // out twice.
    GTEST_FLAG_SET(death_test_style, "fast"); // a forked child, buffer and all
    fs::path path = OpenFile();
    Comment("parent before the fork");
    // std::exit runs the exit handlers, unlike _exit, so the child gets its chance to flush.
    EXPECT_EXIT(
        {
            Comment("child before exit");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent flushes after the child has ended. If both had written an inherited buffer, the
    // parent's line would now be there twice.
    KzmTraceFlush();
    std::string s = FileText(path);
    EXPECT_EQ(Count(s, "parent before the fork"), 1u) << s;
    EXPECT_EQ(Count(s, "child before exit"), 1u) << s;
}

TEST_F(Traces, ALineIsInTheFileAsSoonAsItsRecordIsMade)
{
    fs::path path = OpenFile();
    Comment("first");
    EXPECT_NE(FileText(path).find(" test:1 first\n"), std::string::npos) << "no flush was needed";
    Comment("second", 2);
    auto lines = Lines(FileText(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" test:2 second"), std::string::npos);
    EXPECT_EQ(KzmTraceFileBytes(), fs::file_size(path));
}

// Reads the clock before and after the record, so its time must lie between the two, and then
// builds the line's time text independently from the record's nanoseconds.
TEST_F(Traces, TheLinesTimeIsTheWallClockOfTheRecord)
{
    fs::path path = OpenFile();
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    Comment("now");
    clock_gettime(CLOCK_REALTIME, &after);
    auto rec = KzmTraceSnapshot().back();
    EXPECT_GE(rec.ullWallNs, uint64_t(before.tv_sec) * 1000000000u + uint64_t(before.tv_nsec));
    EXPECT_LE(rec.ullWallNs, uint64_t(after.tv_sec) * 1000000000u + uint64_t(after.tv_nsec));

    // The line's text of that time, as the local clock reads it.
    time_t tt = static_cast<time_t>(rec.ullWallNs / 1000000000u);
    tm local{};
    localtime_r(&tt, &local);
    char ac[40];
    std::strftime(ac, sizeof ac, "%Y-%m-%dT%H:%M:%S", &local);
    // The offset is in seconds and is turned into minutes. The sign is printed apart and the parts
    // come from the absolute value: -12600 seconds are -210 minutes and read "-03:30".
    long lOffset = local.tm_gmtoff / 60;
    char acWant[64];
    // Milliseconds are cut, not rounded: 1999999999 ns is second 1 with .999. Rounding up would
    // disagree with the seconds already formatted.
    std::snprintf(acWant, sizeof acWant, "%s.%03u%c%02ld:%02ld", ac,
                  unsigned(rec.ullWallNs / 1000000u % 1000u), lOffset < 0 ? '-' : '+',
                  std::labs(lOffset) / 60, std::labs(lOffset) % 60);
    std::string line = Lines(FileText(path)).at(0);
    EXPECT_EQ(line.substr(0, line.find(' ')), acWant);
    EXPECT_TRUE(IsWallClockTime(acWant)) << acWant;
}

TEST_F(Traces, ARepeatedRecordIsWrittenOnceWithItsCountButTheRingKeepsEach)
{
    fs::path path = OpenFile();
    struct Step {
        const char *text;
        uint16_t    line;
        int         times;
    } steps[] = {
        {"Goal is 10000", 1, 1},
        {"In Q = 0; Out Q = 0", 2, 500},
        {"Total is 0", 3, 1},        // another text: the count above is written
        {"Total is 0", 4, 3},        // the same text from another place is another record
        {"In Q = 0; Out Q = 0", 2, 2},
    };
    size_t records = 0;
    // Makes 1 + 500 + 1 + 3 + 2 = 507 records, which the file shows in the seven lines below.
    for (const Step &st : steps)
        for (int i = 0; i < st.times; ++i, ++records)
            Comment(st.text, st.line);
    EXPECT_EQ(KzmTraceSnapshot().size(), records) << "the ring holds every record";

    // The first of a run is written in full and the rest are counted: 500 records give the line
    // and "499 times more". The final pair shows only its first line so far, as no other record
    // has come to end the run.
    std::vector<std::string> want = {
        "test:1 Goal is 10000",
        "test:2 In Q = 0; Out Q = 0",
        "test:2 the last line 499 times more",
        "test:3 Total is 0",
        "test:4 Total is 0",
        "test:4 the last line 2 times more",
        "test:2 In Q = 0; Out Q = 0",
    };
    auto check = [&](const std::vector<std::string> &w) {
        auto lines = Lines(FileText(path));
        ASSERT_EQ(lines.size(), w.size()) << FileText(path);
        for (size_t i = 0; i < w.size(); ++i) {
            // Drops the time, process and event before " test:", and the blank itself, so the
            // expected texts can be fixed.
            EXPECT_EQ(lines[i].substr(lines[i].find(" test:") + 1), w[i]) << i;
            EXPECT_TRUE(IsWallClockTime(lines[i].substr(0, lines[i].find(' ')))) << lines[i];
        }
    };
    check(want);
    // A flush writes the count that is pending; the record after it is
    // written again in full.
    KzmTraceFlush();
    // The second of the final pair, which was still pending until the flush.
    want.push_back("test:2 the last line 1 times more");
    check(want);
    // Same text and place as before the flush, yet it is written in full: the flush ended the run.
    Comment("In Q = 0; Out Q = 0", 2);
    want.push_back("test:2 In Q = 0; Out Q = 0");
    check(want);
}

// 1 + 2000 + 2 = 2003 records give six lines. The first pass is written in full and the other 999
// are counted under the place of the cycle's last line, test:3. The pass that breaks off after one
// record is not part of the count and follows it in full.
TEST_F(Traces, ACycleOfRecordsThatRepeatsIsWrittenOnceWithItsCount)
{
    // The reply reader's silent poll: two records a pass, for seconds.
    fs::path path = OpenFile();
    Comment("Goal is 10000", 1);
    for (int i = 0; i < 1000; ++i) {
        Comment("In Q = 0; Out Q = 0", 2);
        Comment("Total is 0", 3);
    }
    Comment("In Q = 0; Out Q = 0", 2); // a pass begun again, then something else
    Comment("ReadComm Length=5", 4);
    EXPECT_EQ(KzmTraceSnapshot().size(), 2003u);
    auto lines = Lines(FileText(path));
    std::vector<std::string> want = {
        "test:1 Goal is 10000",
        "test:2 In Q = 0; Out Q = 0",
        "test:3 Total is 0",
        "test:3 the last 2 lines 999 times more",
        "test:2 In Q = 0; Out Q = 0",
        "test:4 ReadComm Length=5",
    };
    ASSERT_EQ(lines.size(), want.size()) << FileText(path);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find(" test:") + 1), want[i]) << i;
}

// Waits until the wall clock has moved on to the next millisecond, so that
// the records before and after have times that a line tells apart.
void NextMillisecond()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long lMs = now.tv_nsec / 1000000;
    const time_t tSecond = now.tv_sec;
    do {
        // Sleeps for the rest of the current millisecond: at 2300000 ns that is 700000 ns. The
        // sleep may be cut short by a signal, so the loop looks at the clock again and goes on
        // until the second or the millisecond differs from the start.
        timespec wait{0, 1000000 - now.tv_nsec % 1000000};
        nanosleep(&wait, nullptr);
        clock_gettime(CLOCK_REALTIME, &now);
    } while (now.tv_sec == tSecond && now.tv_nsec / 1000000 == lMs);
}

// The time a line of the file starts with.
std::string LineTime(const std::string &line) { return line.substr(0, line.find(' ')); }

// A record's wall-clock time as a line of the file gives it: local time,
// milliseconds, the offset from UTC.
std::string WallText(uint64_t ullWallNs)
{
    // Built from the record itself and not by the trace code, so that a line's time can be checked
    // against a second source.
    time_t tt = static_cast<time_t>(ullWallNs / 1000000000u);
    tm local{};
    localtime_r(&tt, &local);
    char ac[40];
    std::strftime(ac, sizeof ac, "%Y-%m-%dT%H:%M:%S", &local);
    long lOffset = local.tm_gmtoff / 60;
    char acText[64];
    std::snprintf(acText, sizeof acText, "%s.%03u%c%02ld:%02ld", ac, unsigned(ullWallNs / 1000000u % 1000u),
                  lOffset < 0 ? '-' : '+', std::labs(lOffset) / 60, std::labs(lOffset) % 60);
    return acText;
}

// A repeat collapsed into its count, then a different line: the times in
// the file never go back.  The count carries the time of the last record
// it counts, and the lines of a cycle begun again but not finished carry
// the times they came at this last time, not their first.
TEST_F(Traces, TheTimesOfTheFileNeverGoBackAfterACollapsedRepeat)
{
    // begun stays below period, since a pass with all its lines would belong to the count. The
    // longest period matches the four texts of the cycle below.
    const struct Case {
        size_t period; // the cycle's lines
        size_t begun;  // of its last pass, before another line comes
    } cases[] = {{1, 0}, {2, 0}, {2, 1}, {3, 2}, {4, 3}};
    const char *const cycle[] = {"In Q = 0; Out Q = 0", "Total is 0", "Goal is 10000", "Wait"};
    for (const Case &c : cases) {
        SCOPED_TRACE("a cycle of " + std::to_string(c.period) + ", " + std::to_string(c.begun) + " begun");
        // A file for each case, such as "trace21", so the line numbers checked below start from 0.
        // The ring is not emptied between cases and is therefore indexed from its end.
        fs::path path = OpenFile(("trace" + std::to_string(c.period) + std::to_string(c.begun)).c_str());
        Comment("before", 9);
        constexpr int kPasses = 3;
        for (int pass = 0; pass < kPasses; ++pass)
            for (size_t i = 0; i < c.period; ++i) {
                // Without the gap, neighbouring records could show the same millisecond, and a
                // line with the wrong record's time would pass.
                NextMillisecond();
                Comment(cycle[i], static_cast<uint16_t>(i + 1));
            }
        for (size_t i = 0; i < c.begun; ++i) {
            NextMillisecond();
            Comment(cycle[i], static_cast<uint16_t>(i + 1));
        }
        NextMillisecond();
        Comment("something else", 10);

        std::vector<KzmTraceRecord> ring = KzmTraceSnapshot();
        std::vector<std::string> lines = Lines(FileText(path));
        // The line before, the first pass, the count, the begun lines and the other one. For a
        // period of 3 with 2 begun that is 1 + 3 + 1 + 2 + 1 = 8 lines for 13 records.
        ASSERT_EQ(lines.size(), 1 + c.period + 1 + c.begun + 1) << FileText(path);
        // The times have a fixed width with the largest unit first, so comparing them as text
        // compares them in time as long as the offset from UTC stays the same.
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_LE(LineTime(lines[i - 1]), LineTime(lines[i])) << lines[i - 1] << "\n" << lines[i];

        // The count, and when the last record it counts came: the last
        // line of the last whole pass.
        const std::string &count = lines[1 + c.period];
        // The first of the three passes is written in full, so the count says 2. The wording
        // differs for a single line and for a cycle of several.
        EXPECT_NE(count.find(c.period == 1 ? "the last line " + std::to_string(kPasses - 1) + " times more"
                                           : "the last " + std::to_string(c.period) + " lines " +
                                                 std::to_string(kPasses - 1) + " times more"),
                  std::string::npos)
            << count;
        // From the count on, each line stands for one of the ring's last
        // records: the end of the last whole pass, the begun ones, the
        // other one; each line has that record's place and time.
        const size_t base = ring.size() - 2 - c.begun;
        for (size_t i = 0; i <= c.begun + 1; ++i) {
            const KzmTraceRecord &r = ring[base + i];
            const std::string &line = lines[1 + c.period + i];
            EXPECT_NE(line.find(" test:" + std::to_string(r.usLine) + " "), std::string::npos) << line;
            EXPECT_EQ(LineTime(line), WallText(r.ullWallNs)) << line;
        }
    }
}

// Sends a recognisable secret as message payload, in a message header and as record data, through
// two nodes that both trace, then looks for pieces of it in the ring and in the file.
TEST_F(Traces, PayloadsAndRecordDataNeverReachATrace)
{
    fs::path path = OpenFile();
    TraceAll(P);
    P->gprTraceInfo->gpagpcPrivateMsgNames = apszPrivateNames;
    const char szSecret[] = "Zq7!pw-SECRET-91"; // a password as a sign-on carries it
    const char szKey[] = "K3y-DATA-77";
    procnode *R = GETEXTPROCNODE();
    TraceAll(R);

    // One type with a name in the table and one without, so both forms of the record text are
    // covered.
    for (uint32_t ulType : {2003u, 2203u}) {
        msgheader *m = GETMSG(ulType, sizeof szSecret, P, 1, "rxrrexx", 1);
        // The payload starts right behind the header, which is what m + 1 points to.
        std::memcpy(m + 1, szSecret, sizeof szSecret);
        // These 11 bytes are "Zq7!pw-SECR", enough to contain "Zq7!pw", the first piece searched
        // for below.
        std::memcpy(m->szEyeCatcher, szSecret, 11); // even a scribbled header
        QUEUEMSG(m, &P->rmqInternal, P, 1, "rxrrexx", 2);
        m = RECEIVENEXTMSG(&P->rmqInternal, P, 1, "rxrmain", 3);
        SENDBYPID(R->nPid, m, P, 1, "rxrstate", 4);
        m = DEQUEUEMSG(&R->rmqInternal, R, 1, "rxrmain", 5);
        RETMSG(m, R, 1, "rxrmain", 6);
    }
    // The record's name is traced by design, so "SECRET" alone may appear. That is why the search
    // below uses "SECRET-91" and a piece of the data.
    CREATERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, 6, "SECRET", sizeof szKey, szKey, P, 1, "t", 7);
    DELETERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, 6, "SECRET", P, 1, "t", 8);
    RETPROCNODE(R);
    KzmTraceFlush();

    // Guards against passing for the wrong reason: with no records at all, the secret would be
    // absent too. The calls above come to 14, six for each message and two for the record.
    ASSERT_GE(Texts(KZMSVC_EVENT).size(), 10u) << "the calls were traced";
    // Pieces and not the whole strings, so that a text that was cut or copied in part is caught as
    // well.
    for (const char *psz : {"Zq7!pw", "SECRET-91", "K3y-DATA"}) {
        EXPECT_FALSE(AnyTextHas(psz)) << psz;
        EXPECT_EQ(FileText(path).find(psz), std::string::npos) << psz;
    }
}

} // namespace
