// The environment a child program of a test gets.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvt::test {

// This process's environment with extra set on top (a name in extra
// replaces the one inherited), as "NAME=value" strings.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string> &extra);

} // namespace qvt::test
