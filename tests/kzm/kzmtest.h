// What the kernel's tests share: a node to work with, and a look at the ring.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kzmtrace.h>
#include <qvtkzm.h>

#include "support/raise.h"

namespace kzmtest {

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        P = GETEXTPROCNODE();
        std::strcpy(P->szName, "TEST");
        KzmTraceClear();
    }
    void TearDown() override { RETPROCNODE(P); }

    // Service and message traces on, as the system switches them on.
    static void TraceAll(procnode *N)
    {
        N->gprTraceInfo->fTraceEnabled = 1;
        N->gprTraceInfo->fMsgTrace = 1;
        N->gprTraceInfo->fDataTrace = 1;
        N->gprTraceInfo->fServiceTrace = 1;
    }

    // Texts of the records of one event in the ring, oldest first.
    static std::vector<std::string> Texts(uint16_t usEvent)
    {
        std::vector<std::string> v;
        for (const KzmTraceRecord &r : KzmTraceSnapshot())
            if (r.usEvent == usEvent)
                v.push_back(r.sText);
        return v;
    }

    static bool AnyTextHas(const std::string &part)
    {
        for (const KzmTraceRecord &r : KzmTraceSnapshot())
            if (r.sText.find(part) != std::string::npos)
                return true;
        return false;
    }

    procnode *P = nullptr;
};

} // namespace kzmtest
