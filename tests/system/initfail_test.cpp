// Process creation when the kernel refuses the named record.  The program's
// own CREATERECORD takes the place of the kernel's for the library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "process/rxrsrv.h"

namespace {
bool gfRefuse = false;
}

int16_t CREATERECORD(void *gpvTreeRoot, uint16_t usNameLen, const char *pcName, uint16_t usDataLen,
                     const void *pvData, procnode *P, uint8_t fTrace, const char *pszModule,
                     uint16_t usLine)
{
    if (gfRefuse)
        return 1;
    using Fn = decltype(&CREATERECORD);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_Z12CREATERECORDPvtPKctPKvP8procnodehS1_t"));
    return real(gpvTreeRoot, usNameLen, pcName, usDataLen, pvData, P, fTrace, pszModule, usLine);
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
