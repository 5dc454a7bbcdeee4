// Process creation when the kernel refuses the named record.  The program
// is linked with --wrap for the kernel's CREATERECORD: the system's calls
// come here, and __real_ reaches the kernel's own.
#include <gtest/gtest.h>

#include "process/rxrsrv.h"

namespace {
bool gfRefuse = false;
}

// CREATERECORD's mangled name, as the linker wraps it.
#define KZM_CREATERECORD_WRAP __wrap__Z12CREATERECORDPvtPKctPKvP8procnodehS1_t
#define KZM_CREATERECORD_REAL __real__Z12CREATERECORDPvtPKctPKvP8procnodehS1_t

extern "C" int16_t KZM_CREATERECORD_REAL(void *, uint16_t, const char *, uint16_t, const void *,
                                          procnode *, uint8_t, const char *, uint16_t);

extern "C" int16_t KZM_CREATERECORD_WRAP(void *gpvTreeRoot, uint16_t usNameLen, const char *pcName,
                                          uint16_t usDataLen, const void *pvData, procnode *P,
                                          uint8_t fTrace, const char *pszModule, uint16_t usLine)
{
    if (gfRefuse)
        return 1;
    return KZM_CREATERECORD_REAL(gpvTreeRoot, usNameLen, pcName, usDataLen, pvData, P, fTrace,
                                 pszModule, usLine);
}

namespace {

TEST(ProcessCreation, RefusedRecordGivesNullAndReturnsWhatWasObtained)
{
    size_t blocks = LocalBlockCount();
    size_t gmem = KzmLiveGmemCount();
    gfRefuse = true;
    procnode *P = RxrInit();
    gfRefuse = false;
    EXPECT_EQ(P, nullptr);
    EXPECT_EQ(LocalBlockCount(), blocks) << "the state record is released";
    EXPECT_EQ(KzmLiveGmemCount(), gmem) << "the node went back with its buffer";

    P = RxrInit();
    ASSERT_NE(P, nullptr) << "a later creation works";
    RxrCleanUp(P);
}

} // namespace
