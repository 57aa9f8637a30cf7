// Kelmora (or another program) as a child process of a test, and the service user it may create.
#pragma once

#include "ServiceSetup.h"
#include "TestEnv.h"
#include "engine/intake/ConverterPath.h"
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

// A child process with its own environment and its output in files. A program that cannot be started
// leaves pid at -1 and the reason in spawnError.
struct Child {
    pid_t pid = -1;
    int spawnError = 0;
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
        spawnError = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        if (spawnError != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Whether it still runs; once it has ended, its exit code is kept for wait().
    bool running() {
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return pid > 0;
    }
    // The exit code, or -1 when it did not exit normally within the bound.
    int wait(milliseconds bound = seconds(10)) {
        const auto until = steady_clock::now() + bound;
        while (running()) {
            if (steady_clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return exitCode_;
    }
    // Waits until `arrived` (which may itself wait a moment) holds, for at most the bound; false at once
    // when the child ends first (a program it runs could not start, say), so that a test does not wait
    // out the bound for it.
    template <class Arrived> bool waitWhileRunning(Arrived arrived, milliseconds bound) {
        const auto until = steady_clock::now() + bound;
        while (steady_clock::now() < until) {
            if (arrived())
                return true;
            if (!running())
                return arrived();
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    // A copy of a program in a folder that another user can reach (the build folder may lie below a
    // folder of mode 0700), with the helper programs it finds beside its own file; the copy's path.
    static std::filesystem::path CopyForOtherUsers(const std::filesystem::path& program,
                                                   const std::filesystem::path& folder,
                                                   const std::vector<std::string>& besideIt = {}) {
        namespace fs = std::filesystem;
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        const auto copy = [&](const fs::path& from) {
            const fs::path to = folder / from.filename();
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
            return to;
        };
        for (const std::string& name : besideIt)
            if (fs::exists(program.parent_path() / name))
                copy(program.parent_path() / name);
        return copy(program);
    }

private:
    int exitCode_ = -1;
};

// Kelmora copied into a folder that every user may enter (a build folder may lie in a home folder of mode
// 0700), with the image converter and its parts beside it: the ones built beside Kelmora, else a stand-in.
inline std::filesystem::path ReachableKelmora(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path built = fs::canonical(KELMORA_PATH);
    std::vector<std::string> helpers{ConverterProgramName};
    helpers.insert(helpers.end(), std::begin(ImageConverterParts), std::end(ImageConverterParts));
    const fs::path program = Child::CopyForOtherUsers(built, folder, helpers);
    if (!fs::exists(folder / ConverterProgramName)) {
        testenv::WriteFile(folder / ConverterProgramName, "#!/bin/sh\nexit 1\n");
        fs::permissions(folder / ConverterProgramName, fs::perms(0755));
    }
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
