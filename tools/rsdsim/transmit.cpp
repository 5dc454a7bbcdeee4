/*
 * Works through queued replies as a resumable state machine. run() writes what is due from the
 * front job, keeps its position there and returns what to wait for, so the caller must call again
 * at that time or once the line is writable. Only the front job is ever started, and a job dropped
 * before its start is never reported.
 */
#include "transmit.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace rsdsim {

void Transmitter::queue(ReplyPlan plan, Clock::time_point notBefore)
{
    Job job;
    job.plan = std::move(plan);
    job.notBefore = notBefore;
    jobs_.push_back(std::move(job));
}

void Transmitter::finish()
{
    sent_(jobs_.front().sent);
    jobs_.pop_front();
}

void Transmitter::dropAll()
{
    if (!jobs_.empty() && jobs_.front().started) sent_(jobs_.front().sent);
    jobs_.clear();
}

Transmitter::Progress Transmitter::run(int fd, Clock::time_point now, bool deaf)
{
    Progress p;
    while (!jobs_.empty()) {
        Job &job = jobs_.front();
        if (!job.started) {
            if (now < job.notBefore) {
                p.next = job.notBefore;
                return p;
            }
            job.started = true;
            job.segmentStart = now;
        }
        // The flags are copied first because finish() destroys the job. A plan without segments
        // ends here at once.
        if (job.segment >= job.plan.segments.size()) {
            p.hangup = job.plan.hangupAfter;
            p.unplug = job.plan.unplugAfter;
            finish();
            if (p.hangup || p.unplug) return p;
            continue;
        }
        const Segment &seg = job.plan.segments[job.segment];
        if (now < job.segmentStart) {
            p.next = job.segmentStart;
            return p;
        }
        size_t due = seg.bytes.size();
        if (seg.paced) {
            auto elapsed = now - job.segmentStart;
            // The first byte is due immediately: after 2.5 byte times, 2 + 1 = 3 bytes are due.
            due = std::min(due, static_cast<size_t>(elapsed / kByteTime) + 1);
        }
        while (job.done < due) {
            ssize_t n = fd >= 0 ? ::write(fd, seg.bytes.data() + job.done, due - job.done) : -1;
            if (n > 0) {
                // sent collects only what write() accepted, while done also counts lost bytes.
                job.sent.append(seg.bytes, job.done, static_cast<size_t>(n));
                job.done += static_cast<size_t>(n);
                continue;
            }
            if (fd >= 0 && n < 0 && errno == EINTR) continue;
            if (fd >= 0 && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !deaf && !seg.droppable) {
                p.wantWritable = true;
                return p;
            }
            // No room and nobody to wait for, or the line is gone: the
            // bytes are lost, as they would be on a dead cable.
            job.done = due;
        }
        if (job.done < seg.bytes.size()) {
            // With 3 bytes handled, the fourth is due 3 byte times after the start, matching the +
            // 1 above.
            p.next = job.segmentStart + kByteTime * static_cast<long>(job.done);
            return p;
        }
        ++job.segment;
        job.done = 0;
        if (job.segment < job.plan.segments.size())
            job.segmentStart = now + job.plan.segments[job.segment].gapBefore;
    }
    return p;
}

} // namespace rsdsim
