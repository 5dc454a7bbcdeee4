/*
 * Merges the inherited environment with the caller's overrides through a map, so each name appears
 * once in the result.
 */
#include "support/environment.h"

#include <unistd.h>

namespace qvt::test {

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string> &extra)
{
    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // The name ends at the first '=', so "A=b=c" yields A and "b=c".
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto &[k, v] : extra)
        env[k] = v;
    std::vector<std::string> out;
    for (const auto &[k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

} // namespace qvt::test
