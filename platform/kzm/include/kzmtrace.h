// Reading the kernel's trace: a bounded in-memory ring that tests and tools
// read, and, when QVTKZM_TRACE names a file, that file (mode 0600, capped in
// size by QVTKZM_TRACE_MAX bytes, default 16 MiB).
//
// A record holds the time, the process name, the event, the module, the line
// and a text rendered from the event's values.  Message payloads are never
// part of a record.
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
};

// The newest records still held by the ring, oldest first.
std::vector<KzmTraceRecord> KzmTraceSnapshot();
// Empties the ring (the file and the counters are untouched).
void KzmTraceClear();
// Records written since the library was loaded.
uint64_t KzmTraceRecordsWritten();
// Bytes written to the trace file since it was opened (0 without a file).
uint64_t KzmTraceFileBytes();
// Writes out what the trace file holds in its buffer.
void KzmTraceFlush();
// Capacity of the ring, in records.
size_t KzmTraceRingCapacity();
