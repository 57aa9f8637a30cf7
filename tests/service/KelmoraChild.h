// Kelmora (or another program) as a child process of a test, and the service user it may create.
#pragma once

#include "ServiceSetup.h"
#include <chrono>

#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
using namespace std::chrono;

// A child process with its own environment and its output in files.
struct Child {
    pid_t pid = -1;
    std::filesystem::path out, err;

    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
          const std::filesystem::path& dir)
        : Child(KELMORA_PATH, args, extraEnv, dir) {}
    // Another program (found on PATH) that is given the arguments.
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv, const std::filesystem::path& dir) {
        out = dir / "stdout.txt";
        err = dir / "stderr.txt";
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The exit code, or -1 when it did not exit normally within the bound.
    int wait(milliseconds bound = seconds(10)) {
        const auto until = steady_clock::now() + bound;
        int status = 0;
        while (steady_clock::now() < until) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return -1;
    }
};

// Removes the system user, when it exists, at the end of a test.
struct RemoveAccount {
    std::string name;
    ~RemoveAccount() {
        if (::getpwnam(name.c_str()))
            RunProgram("userdel", {name});
    }
};
} // namespace
