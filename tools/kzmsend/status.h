// kzmsend status: what the procedure's process says it is doing, from the
// kernel's report (lines "key=value"), for a person or as one JSON object.
#pragma once

#include <string>

namespace kzmsend {

// The report rendered: a few lines for a person, or with fJson one JSON
// object (set_up, port, path, time_stamp, session_key, rsd_id, activity,
// requests_waiting, peers, now_ms, last_failure).  The report's keys are
// the JSON's names, a dot between the levels (last_failure.code); the
// JSON adds activity.seconds, the call's time so far.
std::string RenderStatus(const std::string &report, bool fJson);

} // namespace kzmsend
