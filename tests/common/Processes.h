// The processes of a parent, read from /proc.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testenv {

// The running children of parent whose program is name (as /proc/<pid>/stat names it).
inline std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
            continue;
        char state = 0;
        pid_t ppid = 0;
        std::istringstream rest(line.substr(close + 2));
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == name)
            out.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
    }
    return out;
}

} // namespace testenv
