// Small text helpers of the tests.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace qvt::test {

// A whole file, byte for byte; empty when it cannot be read.
inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often what occurs in text, occurrences not overlapping.
inline size_t CountOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Everything a pipe gives until its writers are gone; the pipe is closed.
inline std::string ReadToEnd(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

} // namespace qvt::test
