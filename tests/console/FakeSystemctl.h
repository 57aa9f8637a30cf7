// A stand-in for systemctl (this machine has no systemd): a script in a private folder that keeps the
// service's state in a file, answers "show" as systemctl does and records every call.
#pragma once

#include "TestEnv.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

class FakeSystemctl {
public:
    // state: "not-found" for a service that is not installed, else systemd's ActiveState.
    // afterStart / afterStop: the state that a start or a stop request leaves; "refuse" makes it fail.
    explicit FakeSystemctl(const std::string& state, const std::string& afterStart = "active",
                           const std::string& afterStop = "inactive") {
        testenv::WriteFile(dir_.path() / "state", state);
        setAfterStart(afterStart);
        setAfterStop(afterStop);
        const std::string d = dir_.str();
        testenv::WriteFile(
            dir_.path() / "systemctl",
            "#!/bin/sh\n"
            "d='" +
                d +
                "'\n"
                "echo \"$*\" >>\"$d/calls\"\n"
                "state=$(cat \"$d/state\")\n"
                "case \"$1\" in\n"
                "show)\n"
                "  if [ \"$state\" = not-found ]; then echo LoadState=not-found; echo ActiveState=inactive;\n"
                "  else echo LoadState=loaded; echo ActiveState=$state; fi ;;\n"
                "start) next=$(cat \"$d/afterStart\") ;;\n"
                "stop) next=$(cat \"$d/afterStop\") ;;\n"
                "esac\n"
                "if [ -n \"$next\" ]; then\n"
                "  [ \"$next\" = refuse ] && exit 1\n"
                "  echo \"$next\" >\"$d/state\"\n"
                "fi\n"
                "exit 0\n");
        ::chmod(path().c_str(), 0755);
    }
    std::string path() const { return (dir_.path() / "systemctl").string(); }
    void setState(const std::string& state) { testenv::WriteFile(dir_.path() / "state", state); }
    void setAfterStart(const std::string& state) { testenv::WriteFile(dir_.path() / "afterStart", state); }
    void setAfterStop(const std::string& state) { testenv::WriteFile(dir_.path() / "afterStop", state); }
    // The calls other than "show", one per line.
    std::string requests() const {
        std::string out;
        const auto file = dir_.path() / "calls";
        if (!std::filesystem::exists(file))
            return out;
        std::string all = testenv::ReadFile(file);
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find('\n', pos);
            if (end == std::string::npos)
                end = all.size();
            const std::string line = all.substr(pos, end - pos);
            if (line.rfind("show", 0) != 0)
                out += line + "\n";
            pos = end + 1;
        }
        return out;
    }

private:
    testenv::TempDir dir_{"pendrix-systemctl"};
};
