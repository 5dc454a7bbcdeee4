// The log of the line: "RX <hex>" for every frame received, "TX <hex>" for
// every reply sent, lower-case hex without spaces, one line each.  Bytes go
// out with write(2) as they come, so a reader sees each line the moment it
// is complete.  A reply that is sent while a received frame is still
// streaming in is logged after that frame's line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rsdsim {

class FrameLog {
public:
    FrameLog() = default; // logs nothing
    explicit FrameLog(const std::string &path);
    ~FrameLog();
    FrameLog(const FrameLog &) = delete;
    FrameLog &operator=(const FrameLog &) = delete;

    void rx(std::string_view bytes); // more bytes of the frame being received
    void rxEnd();
    void tx(std::string_view bytes);

private:
    void put(std::string_view text);

    int fd_ = -1;
    std::string path_;
    bool rxOpen_ = false;
    bool failed_ = false;
    std::vector<std::string> waiting_; // TX lines held back behind an open RX line
    std::string scratch_;              // the hex of the piece being written
};

std::string LowerHex(std::string_view bytes);
void AppendLowerHex(std::string &out, std::string_view bytes);

} // namespace rsdsim
