// A REXX session whose process hosts a bus of its own and writes every
// trace to a file, beside a simulator of its own: the procedure other
// programs (threads of a test) talk to.
#pragma once

#include <gtest/gtest.h>

#include <kzmclient.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "rexx_session.h"
#include "support/rsdsim_fixture.h"

namespace qvt::faults {

struct BusSession {
    qvt::test::RsdSim            sim;
    std::string                  busPath, trace;
    std::unique_ptr<RexxSession> rexx;

    // env adds to (or overrides) the session's environment.
    explicit BusSession(const std::map<std::string, std::string> &env = {})
    {
        sim.start({}, {});
        busPath = sim.dir() + "/bus";
        trace = sim.dir() + "/trace";
        std::map<std::string, std::string> all = {
            {"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", busPath}, {"QVTKZM_TRACE", trace}};
        for (const auto &[k, v] : env)
            all[k] = v;
        rexx = std::make_unique<RexxSession>(all);
    }

    // A client of the bus, and the RXR process's pid as it finds it.
    kzm::bus::Client Connect(pid &rxr) const
    {
        kzm::bus::Client c = kzm::bus::Client::Connect({busPath, std::chrono::seconds(30)});
        auto data = c.Lookup("RXRPIDID");
        EXPECT_TRUE(data && data->size() == 4);
        rxr = 0;
        if (data && data->size() == 4)
            std::memcpy(&rxr, data->data(), 4);
        return c;
    }
};

} // namespace qvt::faults
