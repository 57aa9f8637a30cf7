// The test mailboxes of the dovecot server that scripts/servers.sh starts: maildirs under
// PENDRIX_MAIL_MAILDIR_ROOT, owned by the mail server's user.
#pragma once

#include "TestEnv.h"

#include <atomic>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testenv {
inline std::filesystem::path Maildir(const std::string& user) {
    return std::filesystem::path(Require("PENDRIX_MAIL_MAILDIR_ROOT")) / user;
}

// Empties the user's mailbox and delivers the messages the maildir way: written to tmp/, renamed into new/.
inline void FillMailbox(const std::string& user, const std::vector<std::string>& messages) {
    namespace fs = std::filesystem;
    const fs::path dir = Maildir(user);
    for (const char* sub : {"new", "cur", "tmp"})
        for (const auto& e : fs::directory_iterator(dir / sub))
            fs::remove(e.path());
    struct stat owner {};
    ASSERT_EQ(stat(dir.c_str(), &owner), 0);
    static std::atomic<int> counter{0};
    for (const auto& m : messages) {
        const std::string name = std::to_string(time(nullptr)) + ".P" + std::to_string(getpid()) + "Q" +
                                 std::to_string(100000 + ++counter) + ".pendrix-test";
        WriteFile(dir / "tmp" / name, m);
        ASSERT_EQ(chown((dir / "tmp" / name).c_str(), owner.st_uid, owner.st_gid), 0);
        fs::rename(dir / "tmp" / name, dir / "new" / name);
    }
}

// How many messages the user's mailbox holds.
inline size_t MailboxCount(const std::string& user) {
    size_t n = 0;
    for (const char* sub : {"new", "cur"})
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(Maildir(user) / sub))
            ++n;
    return n;
}
} // namespace testenv
