// A fuzz target's input, taken apart from the front: what is not there
// reads as zero bytes, so every input drives a whole run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzinput {

struct Reader {
    const uint8_t *p;
    size_t         left;
    bool more() const { return left > 0; }
    uint8_t byte()
    {
        if (left == 0)
            return 0;
        --left;
        return *p++;
    }
    // n bytes, least significant first.
    uint32_t number(int n)
    {
        uint32_t u = 0;
        for (int i = 0; i < n; ++i)
            u |= uint32_t{byte()} << (8 * i);
        return u;
    }
    std::string bytes(size_t n)
    {
        n = std::min(n, left);
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

} // namespace fuzzinput
