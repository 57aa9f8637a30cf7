// Kelmora (or another program) as a child process of a test, and the service user it may create.
#pragma once

#include "ServiceSetup.h"
#include "TestEnv.h"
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
    // Whether it still runs (false once it has ended, or when it never started).
    bool running() {
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return pid > 0;
    }
    // The exit code, or -1 when it did not exit normally within the bound.
    int wait(milliseconds bound = seconds(10)) {
        const auto until = steady_clock::now() + bound;
        while (running() && steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(10));
        return pid > 0 ? -1 : code;
    }
    int code = -1; // once it has ended
};

// Kelmora copied into a folder that every user may enter (a build folder may lie in a home folder of mode
// 0700), with the image converter beside it: the one built beside Kelmora, else a stand-in.
inline std::filesystem::path ReachableKelmora(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path built = fs::canonical(KELMORA_PATH);
    const fs::path program = folder / "kelmora";
    fs::copy_file(built, program, fs::copy_options::overwrite_existing);
    const fs::path converter = folder / ConverterProgramName;
    if (fs::exists(built.parent_path() / ConverterProgramName))
        fs::copy_file(built.parent_path() / ConverterProgramName, converter,
                      fs::copy_options::overwrite_existing);
    else
        testenv::WriteFile(converter, "#!/bin/sh\nexit 1\n");
    for (const fs::path& p : {program, converter})
        fs::permissions(p, fs::perms(0755));
    return program;
}

// Removes the system user, when it exists, at the end of a test.
struct RemoveAccount {
    std::string name;
    ~RemoveAccount() {
        if (::getpwnam(name.c_str()))
            RunProgram("userdel", {name});
    }
};
} // namespace
