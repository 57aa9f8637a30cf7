// The handling marks: written before a message is handled and cleared after, also when the handling
// throws; a mark that a dead worker left counts one fault (the crash handlers marked it) or one
// interruption of its message, once; messages are told apart by account, id and bytes; messages set aside
// are kept while listed; a damaged file counts as no state, with a warning.
#include "TestEnv.h"
#include "engine/CrashReport.h"
#include "engine/incoming/HandlingState.h"

#include <csignal>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
const std::string kRaw = "From: a\r\n\r\nbytes\r\n";

class HandlingStateTest : public ::testing::Test {
protected:
    std::unique_ptr<THandlingState> Load() {
        return std::make_unique<THandlingState>(
            file_, [this](const std::string& line) { warnings_.push_back(line); });
    }
    std::string Text() const { return testenv::ReadFile(file_); }

    testenv::TempDir dir_{"handling-state"};
    const fs::path file_ = dir_.path() / THandlingState::FileName;
    std::vector<std::string> warnings_;
    // An account name with the characters the file escapes.
    const std::string account_ = "POP3 fak%tura\tx\n@host:995";
};
} // namespace

TEST_F(HandlingStateTest, AMarkLeftBehindCountsOneInterruptionOfItsMessage) {
    const TMessageIdentity poison = MessageIdentity(account_, "uidl-1", kRaw);
    EXPECT_EQ(poison.Sha256, "1100113d2abf5691eeb2f172a70c0376d270e8dd5ec0a802a153ae1c1fea69d5");
    const TMessageIdentity elsewhere = MessageIdentity(account_, "uidl-2", kRaw);
    const TMessageIdentity otherBytes = MessageIdentity(account_, "uidl-1", kRaw + "x");

    Load()->Begin(poison); // the worker dies while it handles the message: no End
    for (int crash = 1; crash <= THandlingState::SetAsideAtInterruptions; ++crash) {
        SCOPED_TRACE(crash);
        auto state = Load();
        ASSERT_EQ(state->Crashed().size(), 1u);
        EXPECT_EQ(state->Crashed()[0].Record.Identity, poison);
        EXPECT_FALSE(state->Crashed()[0].Fault);
        ASSERT_TRUE(state->Find(poison));
        EXPECT_EQ(state->Find(poison)->Interruptions, crash);
        EXPECT_EQ(state->Find(poison)->Faults, 0);
        EXPECT_EQ(state->Find(poison)->Due(), crash == THandlingState::SetAsideAtInterruptions);
        EXPECT_FALSE(state->Find(elsewhere));
        EXPECT_FALSE(state->Find(otherBytes));
        // A start that finds no mark counts nothing more.
        EXPECT_TRUE(Load()->Crashed().empty());
        EXPECT_EQ(Load()->Find(poison)->Interruptions, crash);
        state->Begin(poison); // and dies again
        EXPECT_NE(Text().find("\nH\t0\t" + std::to_string(crash) + "\tN\t" + poison.Sha256 + "\t"),
                  std::string::npos)
            << Text();
    }

    // Handled without a crash: the mark goes, the count stays while the mailbox lists the message.
    auto state = Load();
    EXPECT_EQ(state->Find(poison)->Interruptions, THandlingState::SetAsideAtInterruptions + 1);
    state->Begin(elsewhere);
    state->End(elsewhere);
    state->KeepListed(account_, {"uidl-1"});
    state->KeepListed("IMAP4 " + account_, {});
    EXPECT_TRUE(Load()->Crashed().empty());
    EXPECT_EQ(Load()->Find(poison)->Interruptions, THandlingState::SetAsideAtInterruptions + 1);
    EXPECT_EQ(Load()->Records().size(), 1u);
    // The same id with other bytes is another message: the server gave the id anew.
    state->Begin(otherBytes);
    state->End(otherBytes);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// A server without unique ids gives every message the blank id: each message keeps its own record.
TEST_F(HandlingStateTest, MessagesWithoutUniqueIdsKeepTheirOwnRecords) {
    const TMessageIdentity poison = MessageIdentity(account_, "", kRaw),
                           before = MessageIdentity(account_, "", kRaw + "before"),
                           after = MessageIdentity(account_, "", kRaw + "after");
    Load()->Begin(poison);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        auto state = Load();
        EXPECT_EQ(state->Find(poison)->Interruptions, run);
        // The messages handled before it in the run do not touch its record.
        state->Begin(before);
        state->End(before);
        state->Begin(poison);
    }
    auto state = Load();
    EXPECT_EQ(state->Find(poison)->Interruptions, THandlingState::SetAsideAtInterruptions);
    EXPECT_TRUE(state->Find(poison)->Due());

    // Set aside; a whole run that fetched it keeps its record, one that did not fetch it drops it.
    state->End(poison);
    state->SetAside(after, "kan inte returneras");
    EXPECT_FALSE(state->SetAsideUnder(account_, ""));
    state->KeepListed(account_, {"1", "2"}); // the numbers of a server without unique ids tell nothing
    state->KeepFetched(account_, {poison.Sha256, after.Sha256});
    EXPECT_EQ(Load()->Records().size(), 2u);
    state->KeepFetched("IMAP4 " + account_, {});
    state->KeepFetched(account_, {after.Sha256});
    ASSERT_EQ(Load()->Records().size(), 1u);
    EXPECT_TRUE(Load()->Find(after)->SetAside);
    state->KeepFetched(account_, {});
    EXPECT_FALSE(fs::exists(file_));
}

// The crash handlers turn the mark of the message in hand into a fault; a process killed leaves an
// interruption. A message is due at its second fault or its third interruption.
TEST_F(HandlingStateTest, AFaultIsToldFromAKill) {
    struct Case {
        const char* name;
        int signal;
        bool handlers;
        bool fault;
    } cases[] = {
        {"segmentation fault", SIGSEGV, true, true},
        {"abort", SIGABRT, true, true},
        {"kill -9", SIGKILL, true, false},
        {"fault without the handlers", SIGSEGV, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file_);
        const TMessageIdentity id = MessageIdentity(account_, "9/1", kRaw + c.name);
        for (int run = 1; run <= THandlingState::SetAsideAtInterruptions; ++run) {
            SCOPED_TRACE(run);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                if (c.handlers)
                    InstallCrashHandlers(dir_.path() / "bugreport.txt", "Test", false);
                else
                    std::signal(c.signal, SIG_DFL); // also past a sanitizer's own handler
                THandlingState state(file_, [](const std::string&) {});
                state.Begin(id);
                std::raise(c.signal);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            auto state = Load();
            ASSERT_EQ(state->Crashed().size(), 1u);
            EXPECT_EQ(state->Crashed()[0].Fault, c.fault);
            const THandlingState::TRecord* r = state->Find(id);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->Faults, c.fault ? run : 0);
            EXPECT_EQ(r->Interruptions, c.fault ? 0 : run);
            EXPECT_EQ(r->Due(), run == (c.fault ? THandlingState::SetAsideAtFaults
                                                : THandlingState::SetAsideAtInterruptions));
            if (r->Due())
                break;
        }
    }
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// Messages set aside stay while their mailbox lists them, whatever else comes and goes.
TEST_F(HandlingStateTest, MessagesSetAsideStayWhileListed) {
    auto state = Load();
    const TMessageIdentity spam = MessageIdentity(account_, "1/7", kRaw);
    state->Begin(spam);
    state->SetAside(spam, "Det kom fr\xC3\xA5n x med \u00e4mnet \"a\tb\"");
    state->End(spam);
    // More messages that crashed than the file keeps: the oldest of them go, never the one set aside.
    for (size_t i = 0; i <= THandlingState::MaxRecords; ++i) {
        const TMessageIdentity other = MessageIdentity(account_, "2/" + std::to_string(i), kRaw);
        state->Begin(other);
        Load(); // dies: an interruption
        state = Load();
    }
    EXPECT_EQ(state->Records().size(), THandlingState::MaxRecords + 1);
    const auto loaded = Load();
    const THandlingState::TRecord* aside = loaded->SetAsideUnder(account_, "1/7");
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->Identity, spam);
    EXPECT_EQ(aside->Note, "Det kom fr\xC3\xA5n x med \u00e4mnet \"a\tb\"");
    EXPECT_FALSE(loaded->SetAsideUnder(account_, "2/1"));
    EXPECT_FALSE(loaded->SetAsideUnder("IMAP4 " + account_, "1/7"));

    // Named once per start of the worker.
    THandlingState::WorkerStarted(THandlingState::WorkerFile);
    EXPECT_TRUE(THandlingState::FirstNaming(spam));
    EXPECT_FALSE(THandlingState::FirstNaming(spam));
    THandlingState::WorkerStarted(THandlingState::WorkerFile);
    EXPECT_TRUE(THandlingState::FirstNaming(spam));

    // Gone from the mailbox: its record goes.
    state->KeepListed(account_, {"2/100"});
    ASSERT_EQ(Load()->Records().size(), 1u);
    EXPECT_FALSE(Load()->Records()[0].SetAside);
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(HandlingStateTest, TheMarkGoesWhenTheHandlingThrowsAndRecordsGoWithTheirMessage) {
    const TMessageIdentity a = MessageIdentity(account_, "7/1", kRaw),
                           b = MessageIdentity(account_, "7/2", kRaw);
    auto state = Load();
    try {
        const THandlingGuard guard(state.get(), a);
        EXPECT_NE(Text().find("\nH\t0\t0\tN\t"), std::string::npos) << Text();
        throw std::runtime_error("the handling failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(Load()->Crashed().empty());
    { const THandlingGuard none(nullptr, a); }

    // Two messages that crashed: one leaves the mailbox, the other is forgotten.
    for (const auto& id : {a, b}) {
        Load()->Begin(id);
        Load();
    }
    state = Load();
    EXPECT_EQ(state->Find(a)->Interruptions, 1);
    EXPECT_EQ(state->Find(b)->Interruptions, 1);
    state->KeepListed(account_, {"7/2"});
    EXPECT_FALSE(Load()->Find(a));
    EXPECT_EQ(Load()->Find(b)->Interruptions, 1);
    state->Forget(b);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(HandlingStateTest, ADamagedFileCountsAsNoStateWithAWarning) {
    const TMessageIdentity id = MessageIdentity(account_, "1", kRaw);
    Load()->Begin(id);
    const std::string good = Text();
    const size_t recordEnd = good.find("\nslut\n") + 1;
    struct Case {
        const char* name;
        std::string text, why;
    } cases[] = {
        {"empty", "", "okänt format"},
        {"cut at a line's end", good.substr(0, recordEnd), "filen är avkortad"},
        {"cut in a record", good.substr(0, recordEnd - 20), "sista raden saknas"},
        {"another file", "[Server]\nPassword=x\n", "okänt format"},
        {"bad count", std::string(good).replace(good.find("\nH\t0\t") + 3, 1, "x"), "rad 2 kan inte läsas"},
        {"bad set-aside flag", std::string(good).replace(good.find("\tN\t") + 1, 1, "x"),
         "rad 2 kan inte läsas"},
        {"bad escape", std::string(good).replace(good.find("%25"), 3, "%G5"), "rad 2 kan inte läsas"},
        {"binary", std::string("\0\xff\xfe\n", 4), "okänt format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        warnings_.clear();
        testenv::WriteFile(file_, c.text);
        auto state = Load();
        EXPECT_TRUE(state->Crashed().empty());
        EXPECT_FALSE(state->Find(id));
        ASSERT_EQ(warnings_.size(), 1u);
        EXPECT_EQ(warnings_[0], "Tillståndsfilen " + file_.string() + " är skadad (" + c.why +
                                    ") och räknas som tom: ett meddelande som fick tjänsten att krascha kan "
                                    "behandlas igen");
        EXPECT_FALSE(fs::exists(file_));
    }
}

// A file of the first version, whose one count did not tell faults from kills: its crashes count as
// interruptions, and it is written anew.
TEST_F(HandlingStateTest, AFileOfTheFirstVersionCountsItsCrashesAsInterruptions) {
    const TMessageIdentity a = MessageIdentity(account_, "uidl-1", kRaw),
                           b = MessageIdentity(account_, "", kRaw);
    testenv::WriteFile(file_, "Pendrix meddelandestatus 1\n-\t1\t" + a.Sha256 +
                                  "\tPOP3 fak%25tura%09x%0A@host:995\t"
                                  "uidl-1\nH\t1\t" +
                                  b.Sha256 + "\tPOP3 fak%25tura%09x%0A@host:995\t\nslut\n");
    auto state = Load();
    EXPECT_EQ(state->Find(a)->Interruptions, 1);
    EXPECT_EQ(state->Find(b)->Interruptions, 2);
    EXPECT_EQ(state->Find(b)->Faults, 0);
    ASSERT_EQ(state->Crashed().size(), 1u);
    EXPECT_FALSE(state->Crashed()[0].Fault);
    EXPECT_EQ(Text().rfind("Pendrix meddelandestatus 3\n", 0), 0u) << Text();
    EXPECT_EQ(Load()->Find(b)->Interruptions, 2);
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// A message set aside without a unique id is found again by its head key in its own account only; the key
// lives through a reload, and a file of the second version (no head keys) is read and written anew.
TEST_F(HandlingStateTest, MessagesSetAsideWithoutUniqueIdsAreFoundByTheirHeadKey) {
    const TMessageIdentity a = MessageIdentity(account_, "", kRaw),
                           b = MessageIdentity(account_, "", kRaw + "b"),
                           c = MessageIdentity(account_, "uidl-3", kRaw);
    testenv::WriteFile(file_, "Pendrix meddelandestatus 2\n-\t0\t0\tJ\t" + a.Sha256 +
                                  "\tPOP3 fak%25tura%09x%0A@host:995\t\tingen retur%09adress\nslut\n");
    auto state = Load();
    EXPECT_TRUE(warnings_.empty());
    ASSERT_TRUE(state->Find(a));
    EXPECT_EQ(state->Find(a)->Note, "ingen retur\tadress");
    EXPECT_EQ(state->Find(a)->HeadKey, "");
    EXPECT_TRUE(state->SetAsideWithoutId(account_));
    EXPECT_FALSE(state->SetAsideByHead(account_, ""));
    EXPECT_EQ(Text().rfind("Pendrix meddelandestatus 3\n", 0), 0u) << Text();

    state->SetAside(b, "för stort", "2048 0f1e");
    state->SetAside(c, "nej", "99 aa");
    state = Load();
    ASSERT_TRUE(state->SetAsideByHead(account_, "2048 0f1e"));
    EXPECT_EQ(state->SetAsideByHead(account_, "2048 0f1e")->Identity, b);
    EXPECT_FALSE(state->SetAsideByHead("POP3 annan@host:995", "2048 0f1e"));
    EXPECT_FALSE(state->SetAsideByHead(account_, "2048 0f1f"));
    EXPECT_FALSE(state->SetAsideByHead(account_, "99 aa")) << "a message with a unique id is found by it";
    EXPECT_FALSE(state->SetAsideWithoutId("POP3 annan@host:995"));
}
