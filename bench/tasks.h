// tasks.h: the "task TID CPUS" lines the contenders of the benchmarks end
// their results with, CPUS being the processors the thread may run on
// (Cpus_allowed_list of /proc), so that the bench can check that every
// thread ran where it was meant to.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace bench {

// The line of one thread, from its status file; empty when it is gone.
inline std::string TaskLine(const std::string &tid, const std::string &status)
{
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            return "task " + tid + " " + line.substr(line.find_first_not_of(" \t", 18));
    return "";
}

// The calling thread's line.
inline std::string OwnTaskLine()
{
    return TaskLine(std::to_string(gettid()), "/proc/thread-self/status");
}

// The lines of every thread this process has now.
inline void WriteTasks(FILE *f)
{
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string line = TaskLine(e->d_name, std::string("/proc/self/task/") + e->d_name + "/status");
        if (!line.empty())
            std::fprintf(f, "%s\n", line.c_str());
    }
    closedir(d);
}

} // namespace bench
