// What the comm tests share: a pseudo-terminal named as COM1, and the seam
// put back after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/resource.h>

#include "support/pty.h"
#include "win16.h"
#include "win16test.h"

namespace qvt::test {

// The processor time of this process so far, user and system: a wait that
// spins shows here.
inline double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class CommTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Win16ResetSysCalls();
        Win16ResetWaitHooks();
        setenv("QVTRXR_COM1", pty.path().c_str(), 1);
    }
    void TearDown() override
    {
        for (int16_t id : opened)
            CloseComm(id);
        Win16ResetSysCalls();
        Win16ResetWaitHooks();
        unsetenv("QVTRXR_COM1");
    }
    // Opens and remembers the port for closing.
    int16_t Open(const char *pszName = "COM1")
    {
        int16_t id = OpenComm(pszName, 256, 2048);
        if (id > 0)
            opened.push_back(id);
        return id;
    }
    // The system's own sequence for the RSD line: 9600,n,8,1 with DC1/DC3.
    int16_t OpenRsdLine()
    {
        int16_t id = Open();
        if (id <= 0)
            return id;
        DCB dcb{};
        if (BuildCommDCB("COM1:9600,n,8,1", &dcb) != 0)
            return -100;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        if (SetCommState(&dcb) != 0)
            return -101;
        return id;
    }

    Pty                  pty;
    std::vector<int16_t> opened;
};

} // namespace qvt::test
