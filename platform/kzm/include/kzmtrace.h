// Reading the kernel's trace: a bounded in-memory ring that tests and tools
// read, and, when QVTKZM_TRACE names a file, that file (mode 0600, capped in
// size by QVTKZM_TRACE_MAX bytes, default 16 MiB).
//
// A record holds the time, the process name, the event, the module, the line
// and a text rendered from the event's values.  Message payloads and record
// data are never part of a record.
//
// Texts by event (pointers as 0x... in hex, "(null)" for a null string):
//   4  CALLSMI  "table=<name> state=<name> input=<u32> param=<pointer>"
//   5  CALLSMO  "state=<name> value=<i32>"
//   16 GETUMEM  "length=<u32> address=<pointer>"
//   26 RETUMEM  "address=<pointer>"
//   33 COMMNT   the text as given
//   40 KZMSVC   the text as given; the kernel's own records start with the
//               call's name, e.g. "GETMSG type=2203 length=17"
//   others      empty (their values are unknown to the kernel)
// The ring takes every record, repeats included, its text of up to
// KZM_TRACE_TEXT_MAX characters as it stands.  The file holds one line per
// record,
//   <local time> <process or -> <event> <module>:<line> <text>
// the time as ISO 8601 with milliseconds and the offset from UTC
// (2026-12-25T06:12:03.412+00:00), bytes of the text outside printable
// ASCII, and the backslash, written as \xHH.  A line is written when its
// record is made, with one write(), so that what a process traced is in
// the file even if it is killed.  A record with the text, event, module,
// line and process of the line before it is not written again, nor one that
// repeats the last K lines in their order (K up to 4: a poll loop traces
// two or three records a pass); the next line that is written, or a flush
// (KzmTraceFlush, RETPROCNODE, exit), is preceded by one line "the last
// line N times more" ("the last K lines N times more") from the place of
// the line above it, and by the records of a pass that was begun again but
// not finished.  The ring takes every record.
// A write that fails (a full disk) leaves the file open: the records that
// are not written are counted, and the file is tried again with the next
// record once a second has passed (never sooner, so that a call loses no
// time to it).  Standard error is told once when such a spell begins.  When
// the file takes lines again, a line that the failure cut is ended, and the
// first line written says how many records were not written, from when to
// when, and why:
//   <time> - 40 qvtkzm:0 trace file: N records not written, from <time> to <time> (<reason>)
// The same line is tried once more before the file is closed.
// The cap counts the whole file, what it held before included; the last
// line written says that the cap was reached.  A QVTKZM_TRACE_MAX that is
// not a positive decimal number leaves the default.
// The file is this user's alone: a new one is made mode 0600; an existing
// one is taken only if it is a regular file that belongs to this user and
// that no one else can write (it is then made 0600); a symbolic link is
// not followed.  A file that is refused is named, with the reason, on
// standard error and in the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KzmTraceRecord {
    uint64_t    ullTimeNs;  // CLOCK_MONOTONIC nanoseconds
    std::string sProcess;   // process name at the time of the record
    uint16_t    usEvent;    // event number
    std::string sModule;    // caller's module name
    uint16_t    usLine;     // caller's source line
    std::string sText;      // the event's values rendered as text
    uint64_t    ullWallNs;  // CLOCK_REALTIME nanoseconds, the file line's time
};

// The newest records still held by the ring, oldest first.
std::vector<KzmTraceRecord> KzmTraceSnapshot();
// Empties the ring (the file and the counters are untouched).
void KzmTraceClear();
// Records written since the library was loaded.
uint64_t KzmTraceRecordsWritten();
// Bytes written to the trace file since it was opened (0 without a file):
// what the file took, not what was lost.
uint64_t KzmTraceFileBytes();
// Writes the count of a repeated record that has not been written yet.
void KzmTraceFlush();
// Capacity of the ring, in records.
size_t KzmTraceRingCapacity();
// Flushes and closes the trace file, then opens the file QVTKZM_TRACE names
// now, with the cap QVTKZM_TRACE_MAX gives now; answers whether a file is
// open.  The byte count starts again at 0.
bool KzmTraceReopen();

enum : size_t { KZM_TRACE_TEXT_MAX = 255 };
