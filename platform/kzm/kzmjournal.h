// The kernel's trace records in the journal, where an administrator looks
// for what a service did (journalctl -u qvtrxr@NAME).
//
// A process logs to the journal when QVTKZM_LOG=journal, or when it runs
// under the service manager with its standard error on the journal
// (JOURNAL_STREAM names that stream: its device and inode are those of
// standard error); QVTKZM_LOG=off never.  Each record goes there with a
// priority, and only when the priority is within the log's level:
//   warning  a failure or a refusal (the kernel's complaints, the bus's
//            refusals, a call that ended with a failure's code)
//   info     the line that ends each call of the procedure
//   debug    everything else the trace holds
// The level is QVTKZM_LOG_LEVEL (warning, info or debug; info by default),
// and the bus's owner can change it while the process runs (kzmsend log).
// The fields: MESSAGE (the record's text, escaped as the trace file
// escapes it), PRIORITY, QVTKZM_PROCESS, QVTKZM_EVENT, QVTKZM_MODULE,
// QVTKZM_LINE, and for the end of a call QVTKZM_CALL and QVTKZM_CODE, and
// for a failed one QVTKZM_REASON (also in the message, after the text).  A
// record that repeats the one sent before it is counted, and the count
// sent as "the last line N times more" before the next other one.  The
// trace holds no secret, and the journal gets nothing the trace has not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace kzm {

// Syslog's priorities, as the journal takes them.
enum : uint8_t { kLogWarning = 4, kLogInfo = 6, kLogDebug = 7 };

struct JournalRecord {
    const char *process;  // "" for none
    uint16_t    event;
    const char *module;
    uint16_t    line;
    const char *text;     // len bytes, not NUL-terminated
    size_t      len;
    uint8_t     priority;
    const char *call;     // the call a record ends, or null
    const char *code;     // its code, or null
    const char *reason;   // a failed call's reason in words, or null
};

// Whether a record of this priority goes to the journal now.  Looks at
// the environment the first time.  Any thread.
bool JournalWants(uint8_t priority) noexcept;
// Sends the record (or counts it, when it repeats the last one sent).
// Under the trace lock, which keeps the records in their order.
void JournalWrite(const JournalRecord &r) noexcept;
// Sends the count of a repeated record that is still owed.  Under the
// trace lock.
void JournalFlush() noexcept;

// Whether the process logs to the journal at all, and its level.
bool    JournalOn() noexcept;
uint8_t JournalLevel() noexcept;
// Sets the level (a priority from 0 to 7: records up to it are sent).
void    SetJournalLevel(uint8_t level) noexcept;
// "warning", "info", "debug", or the number.
std::string LevelName(uint8_t level);

// For tests: the fields a record becomes, "NAME=value" each, in the order
// they are sent; the environment read again at the next record; and where
// the records go instead of libsystemd's sd_journal_sendv (null: there
// again), answering the one before.
std::vector<std::string> JournalFields(const JournalRecord &r);
void JournalReset() noexcept;
using JournalSink = int (*)(const iovec *iov, int n);
JournalSink SetJournalSink(JournalSink sink) noexcept;

} // namespace kzm
