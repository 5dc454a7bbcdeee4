// The kernel's report of what its process is doing, rendered.
#include "status.h"

#include "shown.h"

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

// Each value as its bytes: the report escapes what is not printable ASCII,
// and every output escapes it again in its own way.
Fields Parse(const std::string &report)
{
    Fields f;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            f[line.substr(0, eq)] = Unescaped(line.substr(eq + 1));
    return f;
}

// The fallback stands in only for an absent key; a key with an empty value gives the empty string.
std::string Get(const Fields &f, const char *key, const char *fallback = "")
{
    auto it = f.find(key);
    return it == f.end() ? fallback : it->second;
}

bool Has(const Fields &f, const char *key) { return f.count(key) != 0; }

// A text value for a person.
std::string Shown(const Fields &f, const char *key) { return ShownText(Get(f, key)); }

std::string TextOrNull(const Fields &f, const char *key)
{
    return Has(f, key) ? JsonString(Get(f, key)) : "null";
}

std::string Number(const Fields &f, const char *key)
{
    // Converting to a number and back means that the JSON gets valid digits whatever the field
    // holds: "12abc" becomes 12 and plain text becomes 0.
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
double Seconds(const Fields &f) { return SecondsSince(f, "activity.since_ms"); }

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
    if (Has(f, "process"))
        out += "\"process\":" + JsonString(Get(f, "process")) + ",";
    out += "\"set_up\":" + std::string(Get(f, "set_up") == "1" ? "true" : "false");
    out += ",\"port\":" + TextOrNull(f, "port");
    out += ",\"path\":" + TextOrNull(f, "path");
    if (Has(f, "line.state")) {
        out += ",\"line\":{\"state\":" + JsonString(Get(f, "line.state")) +
               ",\"since_ms\":" + Number(f, "line.since_ms");
        if (Has(f, "line.reason"))
            out += ",\"reason\":" + JsonString(Get(f, "line.reason"));
        out += "}";
    } else {
        out += ",\"line\":null";
    }
    out += ",\"time_stamp\":" + std::string(Get(f, "time_stamp") == "1" ? "true" : "false");
    out += ",\"session_key\":" + std::string(Get(f, "session_key") == "1" ? "true" : "false");
    out += ",\"rsd_id\":" + TextOrNull(f, "rsd_id");
    if (Has(f, "activity.function")) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", Seconds(f));
        out += ",\"activity\":{\"function\":" + JsonString(Get(f, "activity.function")) +
               ",\"since_ms\":" + Number(f, "activity.since_ms") + ",\"seconds\":" + seconds;
        if (Has(f, "activity.sent"))
            out += ",\"sent\":" + Number(f, "activity.sent");
        if (Has(f, "activity.total"))
            out += ",\"total\":" + Number(f, "activity.total");
        out += "}";
    } else {
        out += ",\"activity\":\"idle\"";
    }
    out += ",\"requests_waiting\":" + Number(f, "requests_waiting");
    out += ",\"peers\":" + Number(f, "peers");
    out += ",\"now_ms\":" + Number(f, "now_ms");
    if (Has(f, "last_failure.function"))
        out += ",\"last_failure\":{\"function\":" + JsonString(Get(f, "last_failure.function")) +
               ",\"code\":" + Code(f, "last_failure.code") + ",\"reason\":" +
               JsonString(Get(f, "last_failure.reason")) + "}";
    else
        out += ",\"last_failure\":null";
    out += ",\"requests_served\":" + Number(f, "requests_served");
    out += ",\"requests_refused\":" + Number(f, "requests_refused");
    out += ",\"requests_failed\":" + Number(f, "requests_failed");
    if (Has(f, "last_service_failure.request")) {
        double ago = SecondsSince(f, "last_service_failure.since_ms");
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", ago);
        out += ",\"last_service_failure\":{\"request\":" +
               JsonString(Get(f, "last_service_failure.request")) +
               ",\"since_ms\":" + Number(f, "last_service_failure.since_ms") +
               ",\"at\":" + JsonString(WallTimeAgo(ago)) + ",\"seconds_ago\":" + seconds +
               ",\"reason\":" + JsonString(Get(f, "last_service_failure.reason")) + "}";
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
        out << "set up on " << Shown(f, "port") << " (" << Shown(f, "path") << ")\n";
    } else if (Get(f, "activity.function") == "RSDSetup" && Get(f, "line.state") == "up") {
        out << "setting up on " << Shown(f, "port") << " (" << Shown(f, "path")
            << "): waiting for the device's answer\n";
    } else if (Has(f, "port")) {
        out << "not set up (last tried " << Shown(f, "port") << ", " << Shown(f, "path") << ")\n";
    } else {
        out << "not set up\n";
    }
    if (Has(f, "line.state")) {
        double ago = SecondsSince(f, "line.since_ms");
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", ago);
        out << "line: " << Shown(f, "line.state") << " since " << WallTimeAgo(ago) << " (" << seconds
            << " s)";
        if (Has(f, "line.reason"))
            out << ": " << Shown(f, "line.reason");
        out << "\n";
    }
    out << "time stamp: " << (Get(f, "time_stamp") == "1" ? "arrived" : "not arrived")
        << "; session key: " << (Get(f, "session_key") == "1" ? "arrived" : "not arrived") << "\n";
    if (Has(f, "rsd_id"))
        out << "RSD identifier: " << Shown(f, "rsd_id") << "\n";
    if (Has(f, "activity.function")) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", Seconds(f));
        out << "in a call: " << Shown(f, "activity.function") << " for " << seconds << " s";
        if (Has(f, "activity.sent"))
            out << ", " << Number(f, "activity.sent")
                << (Has(f, "activity.total") ? " of " + Number(f, "activity.total") : "")
                << " bytes sent";
        out << "\n";
    } else {
        out << "idle\n";
    }
    out << "other programs: " << Number(f, "peers") << " connected, " << Number(f, "requests_waiting")
        << " messages waiting\n";
    if (Has(f, "last_failure.function"))
        out << "last failure: " << Shown(f, "last_failure.function") << " gave "
            << Code(f, "last_failure.code") << ": " << Shown(f, "last_failure.reason") << "\n";
    if (Has(f, "requests_served"))
        out << "requests of other programs: " << Number(f, "requests_served") << " served, "
            << Number(f, "requests_refused") << " refused, " << Number(f, "requests_failed")
            << " failed\n";
    if (Has(f, "last_service_failure.request")) {
        double ago = SecondsSince(f, "last_service_failure.since_ms");
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", ago);
        out << "last service failure: " << Shown(f, "last_service_failure.request") << ", "
            << seconds << " s ago (" << WallTimeAgo(ago)
            << "): " << Shown(f, "last_service_failure.reason") << "\n";
    }
    return out.str();
}

} // namespace

// Both forms end with a newline, so the caller prints the result as it is.
std::string RenderStatus(const std::string &report, bool fJson)
{
    Fields f = Parse(report);
    return fJson ? Json(f) : Text(f);
}

} // namespace kzmsend
