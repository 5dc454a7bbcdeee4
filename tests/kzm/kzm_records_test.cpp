// Named records.
#include "kzmtest.h"

using kzmtest::KernelTest;

namespace {

// The helpers make their calls as P; the name length stays a separate argument because the tests
// turn on whether it counts the closing NUL.
class Records : public KernelTest {
protected:
    void *Root() const { return *P->nExt.rWinExt.gpgpvBTreeRoot; }

    int16_t Create(const char *pcName, uint16_t usNameLen, const std::string &data)
    {
        return CREATERECORD(Root(), usNameLen, pcName, static_cast<uint16_t>(data.size()),
                            data.data(), P, 1, "test", 1);
    }

    // The record's data, or "<none>".
    static std::string Lookup(const char *pcName, uint16_t usNameLen)
    {
        // usLen goes in as the size of the buffer and comes back as the length of the data. That
        // is the full length even when the copy was cut, so ac must be larger than the data looked
        // up through this helper; the longest is 11 bytes.
        char ac[64];
        uint16_t usLen = sizeof ac;
        if (KzmLookupRecord(pcName, usNameLen, ac, &usLen) != KZM_RECORD_OK)
            return "<none>";
        return std::string(ac, usLen);
    }
};

TEST_F(Records, CreateReplaceLookupDelete)
{
    EXPECT_EQ(Create("RXRPIDID", 9, "abcd"), KZM_RECORD_OK);
    EXPECT_EQ(Lookup("RXRPIDID", 9), "abcd");

    // The name counts over its given length: without the NUL it is another name.
    EXPECT_EQ(Lookup("RXRPIDID", 8), "<none>");
    EXPECT_EQ(Lookup("RXRPIDIDX", 9), "<none>");

    // Creating under a name that exists replaces the data and answers OK, not an error for the
    // duplicate.
    EXPECT_EQ(Create("RXRPIDID", 9, "longer data"), KZM_RECORD_OK);
    EXPECT_EQ(Lookup("RXRPIDID", 9), "longer data");

    // The kernel holds a copy, not the caller's bytes.
    std::string data = "wxyz";
    EXPECT_EQ(Create("OTHER", 5, data), KZM_RECORD_OK);
    data[0] = '!';
    EXPECT_EQ(Lookup("OTHER", 5), "wxyz");

    EXPECT_EQ(DELETERECORD(Root(), 9, "RXRPIDID", P, 1, "test", 1), KZM_RECORD_OK);
    EXPECT_EQ(Lookup("RXRPIDID", 9), "<none>");
    EXPECT_EQ(Lookup("OTHER", 5), "wxyz");
    EXPECT_EQ(DELETERECORD(Root(), 9, "RXRPIDID", P, 1, "test", 1), KZM_RECORD_NOTFOUND);
    EXPECT_EQ(DELETERECORD(Root(), 5, "OTHER", P, 1, "test", 1), KZM_RECORD_OK);
}

TEST_F(Records, EmptyDataIsARecordToo)
{
    // Null data is allowed only together with length 0; the same null with length 4 is refused in
    // the table of bad calls below.
    EXPECT_EQ(CREATERECORD(Root(), 4, "NONE", 0, nullptr, P, 1, "test", 1), KZM_RECORD_OK);
    EXPECT_EQ(Lookup("NONE", 4), "");
    EXPECT_EQ(DELETERECORD(Root(), 4, "NONE", P, 1, "test", 1), KZM_RECORD_OK);
}

TEST_F(Records, BadCallsAreRefusedAndStoreNothing)
{
    int iElsewhere = 0;
    struct Case {
        const char *what;
        void       *root;
        const char *name;
        uint16_t    nameLen;
        const void *data;
        uint16_t    dataLen;
        int16_t     rc;
    } cases[] = {
        {"null root", nullptr, "BAD", 3, "x", 1, KZM_RECORD_BADROOT},
        {"another root", &iElsewhere, "BAD", 3, "x", 1, KZM_RECORD_BADROOT},
        {"no name", Root(), nullptr, 3, "x", 1, KZM_RECORD_BADARGS},
        {"name of length 0", Root(), "BAD", 0, "x", 1, KZM_RECORD_BADARGS},
        {"length without data", Root(), "BAD", 3, nullptr, 4, KZM_RECORD_BADARGS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CREATERECORD(c.root, c.nameLen, c.name, c.dataLen, c.data, P, 1, "test", 1),
                  c.rc)
            << c.what;
        // A refused call must not leave a half-made record, so the name is looked up after each
        // case.
        EXPECT_EQ(Lookup("BAD", 3), "<none>") << c.what;
    }
    // Now the record exists, so that the refused deletes after it have something they could
    // wrongly remove.
    EXPECT_EQ(Create("BAD", 3, "x"), KZM_RECORD_OK);
    EXPECT_EQ(DELETERECORD(&iElsewhere, 3, "BAD", P, 1, "test", 1), KZM_RECORD_BADROOT);
    EXPECT_EQ(DELETERECORD(Root(), 0, "BAD", P, 1, "test", 1), KZM_RECORD_BADARGS);
    EXPECT_EQ(Lookup("BAD", 3), "x");
    EXPECT_EQ(DELETERECORD(Root(), 3, "BAD", P, 1, "test", 1), KZM_RECORD_OK);
}

TEST_F(Records, LookupCopiesAtMostTheBufferAndTellsTheFullLength)
{
    ASSERT_EQ(Create("RXRPIDID", 9, "0123456789"), KZM_RECORD_OK);
    char ac[8] = {};
    // Only half of ac is offered, which leaves zero bytes behind the fourth to show an overrun.
    uint16_t usLen = 4;
    EXPECT_EQ(KzmLookupRecord("RXRPIDID", 9, ac, &usLen), KZM_RECORD_OK);
    // 10 is more than the 4 offered; that is how a caller learns the copy was cut.
    EXPECT_EQ(usLen, 10);
    // Five bytes are compared: the four copied and the untouched zero after them.
    EXPECT_EQ(std::string(ac, 5), std::string("0123\0", 5));

    // Without buffer and length the call only asks whether the name exists.
    EXPECT_EQ(KzmLookupRecord("RXRPIDID", 9, nullptr, nullptr), KZM_RECORD_OK);
    EXPECT_EQ(KzmLookupRecord("NOSUCH", 6, nullptr, nullptr), KZM_RECORD_NOTFOUND);
    EXPECT_EQ(KzmLookupRecord(nullptr, 6, nullptr, nullptr), KZM_RECORD_NOTFOUND);
    DELETERECORD(Root(), 9, "RXRPIDID", P, 1, "test", 1);
}

TEST_F(Records, RecordsOutliveTheNodeThatMadeThem)
{
    procnode *N = GETEXTPROCNODE();
    // np is read here because N is gone by the time the record is checked.
    pid np = N->nPid;
    ASSERT_EQ(CREATERECORD(*N->nExt.rWinExt.gpgpvBTreeRoot, 9, "RXRPIDID", sizeof np, &np, N, 1,
                           "test", 1),
              KZM_RECORD_OK);
    RETPROCNODE(N);
    pid npFound = 0;
    uint16_t usLen = sizeof npFound;
    EXPECT_EQ(KzmLookupRecord("RXRPIDID", 9, &npFound, &usLen), KZM_RECORD_OK);
    EXPECT_EQ(npFound, np);
    EXPECT_EQ(DELETERECORD(Root(), 9, "RXRPIDID", P, 1, "test", 1), KZM_RECORD_OK);
}

} // namespace
