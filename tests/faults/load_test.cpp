// Under load: one interpreter process makes 100,000 device requests; its
// resident memory stays flat once it has warmed up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"

using qvt::faults::ResidentKb;
using qvt::faults::RexxSession;
using qvt::test::RsdSim;

namespace {

TEST(FaultLoad, HundredThousandRequestsInOneProcessKeepMemoryFlat)
{
    if (!qvt::test::SanitizerPreload().empty())
        GTEST_SKIP() << "the sanitizers' own allocator keeps freed memory on purpose";
    RsdSim sim;
    sim.start({}, {});
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");

    // Ten batches of 10,000: the first warms up, the resident set is read
    // after each.
    constexpr int kBatches = 10, kBatch = 10000;
    std::vector<long> rss;
    for (int b = 0; b < kBatches; ++b) {
        EXPECT_EQ(rexx.line("loop " + std::to_string(kBatch) + " 0 RSDLocalSignon|secret", 280),
                  "loop " + std::to_string(kBatch) + " bad 0 last 0");
        rss.push_back(ResidentKb(rexx.pid()));
        ASSERT_GT(rss.back(), 0);
    }
    auto [lo, hi] = std::minmax_element(rss.begin() + 1, rss.end());
    std::string all;
    for (long kb : rss)
        all += std::to_string(kb) + " ";
    EXPECT_LE(*hi - *lo, 1024) << "VmRSS in kB after each batch: " << all;
    EXPECT_EQ(rexx.finish(), 0) << rexx.errors();
    EXPECT_TRUE(sim.waitFrames(kBatches * kBatch + 1, 10000));
}

} // namespace
