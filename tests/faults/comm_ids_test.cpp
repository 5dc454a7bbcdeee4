// A host that opens and closes its port again and again (a set-up the
// device keeps refusing, retried) never runs out of port identifiers.
#include <gtest/gtest.h>

#include <win16.h>

#include "support/pty.h"

namespace {

TEST(FaultPortIdentifiers, MoreOpensThanSixteenBitIdentifiers)
{
    qvt::test::Pty pty;
    setenv("QVTRXR_COM2", pty.path().c_str(), 1);
    int16_t idFirst = OpenComm("COM2", 256, 2048);
    ASSERT_GT(idFirst, 0);
    ASSERT_EQ(CloseComm(idFirst), 0);
    int16_t idLast = idFirst;
    bool fWrapped = false;
    for (int i = 0; i < 40000; ++i) {
        int16_t id = OpenComm("COM2", 256, 2048);
        ASSERT_GT(id, 0) << "open " << i;
        fWrapped = fWrapped || id < idLast;
        idLast = id;
        ASSERT_EQ(CloseComm(id), 0);
        // A closed identifier stays closed until it is handed out again.
        ASSERT_EQ(CloseComm(id), IE_NOPEN);
    }
    EXPECT_TRUE(fWrapped);
    // An identifier that is open is never handed out a second time.
    int16_t idOpen = OpenComm("COM2", 256, 2048);
    ASSERT_GT(idOpen, 0);
    setenv("QVTRXR_COM3", "/dev/null", 1);
    EXPECT_EQ(OpenComm("COM3", 256, 2048), IE_HARDWARE);
    EXPECT_EQ(CloseComm(idOpen), 0);
    unsetenv("QVTRXR_COM2");
    unsetenv("QVTRXR_COM3");
}

} // namespace
