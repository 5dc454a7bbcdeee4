// Small text helpers of the tests.
#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvt::test {

// bytes as lower-case hexadecimal, two digits a byte (kzmsend's
// --payload-hex and authenticate arguments).
inline std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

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

// A trace file's text with one line per record again: every line "the
// last line N times more" ("the last K lines N times more") is replaced by
// the line (the K lines) above it, N times over.  Tests that count records
// in the file read it through this.
inline std::string ExpandTraceRepeats(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // "<time> <process> <event> <module>:<line> <text>": the text is
        // after the fourth blank.
        size_t at = 0;
        for (int i = 0; i < 4 && at != std::string::npos; ++i)
            at = l.find(' ', at == 0 ? 0 : at + 1);
        std::string body = at != std::string::npos ? l.substr(at + 1) : "";
        unsigned long k = 1, n = 0;
        char tail[8] = {};
        bool one = std::sscanf(body.c_str(), "the last line %lu times mor%7s", &n, tail) == 2;
        bool many = !one && std::sscanf(body.c_str(), "the last %lu lines %lu times mor%7s", &k, &n, tail) == 3;
        if ((one || many) && std::string(tail) == "e" && k <= lines.size()) {
            std::vector<std::string> cycle(lines.end() - static_cast<long>(k), lines.end());
            for (unsigned long i = 0; i < n; ++i)
                lines.insert(lines.end(), cycle.begin(), cycle.end());
            continue;
        }
        lines.push_back(l);
    }
    std::string out;
    for (const auto &l : lines)
        out += l + "\n";
    return out;
}

// ISO 8601 local time with milliseconds and the offset from UTC, as the
// trace file writes it: 2026-12-25T06:12:03.412+00:00 (D a digit, S the sign).
inline bool IsWallClockTime(const std::string &s)
{
    const std::string form = "DDDD-DD-DDTDD:DD:DD.DDDSDD:DD";
    if (s.size() != form.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool ok = form[i] == 'D'   ? s[i] >= '0' && s[i] <= '9'
                  : form[i] == 'S' ? s[i] == '+' || s[i] == '-'
                                   : s[i] == form[i];
        if (!ok)
            return false;
    }
    return true;
}

} // namespace qvt::test
