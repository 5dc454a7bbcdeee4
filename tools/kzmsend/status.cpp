// The kernel's report of what its process is doing, rendered.
#include "status.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

namespace kzmsend {
namespace {

using Fields = std::map<std::string, std::string>;

Fields Parse(const std::string &report)
{
    Fields f;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            f[line.substr(0, eq)] = line.substr(eq + 1);
    return f;
}

std::string Quoted(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Get(const Fields &f, const char *key, const char *fallback = "")
{
    auto it = f.find(key);
    return it == f.end() ? fallback : it->second;
}

bool Has(const Fields &f, const char *key) { return f.count(key) != 0; }

std::string TextOrNull(const Fields &f, const char *key)
{
    return Has(f, key) ? Quoted(Get(f, key)) : "null";
}

std::string Number(const Fields &f, const char *key)
{
    return std::to_string(std::strtoull(Get(f, key, "0").c_str(), nullptr, 10));
}

// A result code, which the process writes with its sign.
std::string Code(const Fields &f, const char *key)
{
    return std::to_string(std::strtoll(Get(f, key, "0").c_str(), nullptr, 10));
}

// How long ago the kernel's clock stood at key: both that and now_ms are
// the kernel's milliseconds, modulo 2 to the 32nd.
double SecondsSince(const Fields &f, const char *key)
{
    auto now = static_cast<uint32_t>(std::strtoul(Get(f, "now_ms", "0").c_str(), nullptr, 10));
    auto since = static_cast<uint32_t>(std::strtoul(Get(f, key, "0").c_str(), nullptr, 10));
    return static_cast<uint32_t>(now - since) / 1000.0;
}

// How long the call has run.
double Seconds(const Fields &f) { return SecondsSince(f, "since_ms"); }

// The local wall-clock time `ago` seconds before now, as the trace file
// writes its times: 2026-12-25T06:12:03.412+00:00.
std::string WallTimeAgo(double ago)
{
    using namespace std::chrono;
    auto at = system_clock::now() - duration_cast<system_clock::duration>(duration<double>(ago));
    auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::snprintf(text + n, sizeof text - n, ".%03d%c%02ld:%02ld", static_cast<int>(ms % 1000), sign,
                  offset / 60 % 100, offset % 60);
    return text;
}

std::string Json(const Fields &f)
{
    std::string out = "{";
    out += "\"set_up\":" + std::string(Get(f, "set_up") == "1" ? "true" : "false");
    out += ",\"port\":" + TextOrNull(f, "port");
    out += ",\"path\":" + TextOrNull(f, "path");
    out += ",\"time_stamp\":" + std::string(Get(f, "time_stamp") == "1" ? "true" : "false");
    out += ",\"session_key\":" + std::string(Get(f, "session_key") == "1" ? "true" : "false");
    out += ",\"rsd_id\":" + TextOrNull(f, "rsd_id");
    if (Has(f, "function")) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", Seconds(f));
        out += ",\"activity\":{\"function\":" + Quoted(Get(f, "function")) + ",\"seconds\":" + seconds;
        if (Has(f, "sent"))
            out += ",\"sent\":" + Number(f, "sent");
        if (Has(f, "total"))
            out += ",\"total\":" + Number(f, "total");
        out += "}";
    } else {
        out += ",\"activity\":\"idle\"";
    }
    out += ",\"requests_waiting\":" + Number(f, "requests_waiting");
    out += ",\"peers\":" + Number(f, "peers");
    if (Has(f, "failed"))
        out += ",\"last_failure\":{\"function\":" + Quoted(Get(f, "failed")) +
               ",\"code\":" + Code(f, "failed_code") + ",\"reason\":" +
               Quoted(Get(f, "failed_reason")) + "}";
    else
        out += ",\"last_failure\":null";
    out += ",\"requests_served\":" + Number(f, "requests_served");
    out += ",\"requests_refused\":" + Number(f, "requests_refused");
    out += ",\"requests_failed\":" + Number(f, "requests_failed");
    if (Has(f, "last_service_failure")) {
        double ago = SecondsSince(f, "last_service_failure_ms");
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", ago);
        out += ",\"last_service_failure\":{\"request\":" + Quoted(Get(f, "last_service_failure")) +
               ",\"at\":" + Quoted(WallTimeAgo(ago)) + ",\"seconds_ago\":" + seconds +
               ",\"reason\":" + Quoted(Get(f, "last_service_failure_reason")) + "}";
    } else {
        out += ",\"last_service_failure\":null";
    }
    return out + "}\n";
}

std::string Text(const Fields &f)
{
    std::ostringstream out;
    if (Get(f, "process") == "none") {
        out << "no RXR process (none made yet, or it ended: InitializeRsdRxApi makes one)\n";
    } else if (Get(f, "set_up") == "1") {
        out << "set up on " << Get(f, "port") << " (" << Get(f, "path") << ")\n";
    } else if (Has(f, "port")) {
        out << "not set up (last tried " << Get(f, "port") << ", " << Get(f, "path") << ")\n";
    } else {
        out << "not set up\n";
    }
    out << "time stamp: " << (Get(f, "time_stamp") == "1" ? "arrived" : "not arrived")
        << "; session key: " << (Get(f, "session_key") == "1" ? "arrived" : "not arrived") << "\n";
    if (Has(f, "rsd_id"))
        out << "RSD identifier: " << Get(f, "rsd_id") << "\n";
    if (Has(f, "function")) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", Seconds(f));
        out << "in a call: " << Get(f, "function") << " for " << seconds << " s";
        if (Has(f, "sent"))
            out << ", " << Number(f, "sent") << (Has(f, "total") ? " of " + Number(f, "total") : "")
                << " bytes sent";
        out << "\n";
    } else {
        out << "idle\n";
    }
    out << "other programs: " << Number(f, "peers") << " connected, " << Number(f, "requests_waiting")
        << " messages waiting\n";
    if (Has(f, "failed"))
        out << "last failure: " << Get(f, "failed") << " gave " << Code(f, "failed_code") << ": "
            << Get(f, "failed_reason") << "\n";
    if (Has(f, "requests_served"))
        out << "requests of other programs: " << Number(f, "requests_served") << " served, "
            << Number(f, "requests_refused") << " refused, " << Number(f, "requests_failed")
            << " failed\n";
    if (Has(f, "last_service_failure")) {
        double ago = SecondsSince(f, "last_service_failure_ms");
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", ago);
        out << "last service failure: " << Get(f, "last_service_failure") << ", " << seconds
            << " s ago (" << WallTimeAgo(ago) << "): " << Get(f, "last_service_failure_reason")
            << "\n";
    }
    return out.str();
}

} // namespace

std::string RenderStatus(const std::string &report, bool fJson)
{
    Fields f = Parse(report);
    return fJson ? Json(f) : Text(f);
}

} // namespace kzmsend
