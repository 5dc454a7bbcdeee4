// kzmsend, the bus's command-line client, as the tests start it: on a bus
// of the test's own, with the test's environment.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/paths.h"

extern char **environ;

namespace qvt::test {

inline std::string KzmsendPath() { return BinDir() + "/kzmsend"; }

// Starts kzmsend --bus bus with args, without waiting for it; its standard
// output goes to out when out is not empty.  The pid, or -1.
inline pid_t SpawnKzmsend(const std::string &bus, const std::vector<std::string> &args,
                          const std::string &out = "")
{
    std::vector<std::string> all = {KzmsendPath(), "--bus", bus};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// The exit status of a kzmsend started by SpawnKzmsend; -1 when it did not
// exit.
inline int WaitKzmsend(pid_t child)
{
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs kzmsend --bus bus with args; its exit status.
inline int RunKzmsend(const std::string &bus, const std::vector<std::string> &args)
{
    return WaitKzmsend(SpawnKzmsend(bus, args));
}

} // namespace qvt::test
