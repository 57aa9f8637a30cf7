// The handling marks: written before a message is handled and cleared after, also when the handling
// throws; a mark that a dead worker left counts one crash of its message, once; a damaged file counts as
// no state, with a warning.
#include "TestEnv.h"
#include "engine/incoming/HandlingState.h"

#include <gtest/gtest.h>
#include <stdexcept>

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

TEST_F(HandlingStateTest, AMarkLeftBehindCountsOneCrashOfItsMessage) {
    const TMessageIdentity poison = MessageIdentity(account_, "uidl-1", kRaw);
    EXPECT_EQ(poison.Sha256, "1100113d2abf5691eeb2f172a70c0376d270e8dd5ec0a802a153ae1c1fea69d5");
    const TMessageIdentity elsewhere = MessageIdentity(account_, "uidl-2", kRaw);
    const TMessageIdentity otherBytes = MessageIdentity(account_, "uidl-1", kRaw + "x");

    Load()->Begin(poison); // the worker dies while it handles the message: no End
    for (int crash = 1; crash <= THandlingState::SetAsideAt; ++crash) {
        SCOPED_TRACE(crash);
        auto state = Load();
        ASSERT_EQ(state->Crashed().size(), 1u);
        EXPECT_EQ(state->Crashed()[0].Identity, poison);
        EXPECT_EQ(state->Crashes(poison), crash);
        EXPECT_EQ(state->Crashes(elsewhere), 0);
        EXPECT_EQ(state->Crashes(otherBytes), 0);
        // A start that finds no mark counts nothing more.
        EXPECT_TRUE(Load()->Crashed().empty());
        EXPECT_EQ(Load()->Crashes(poison), crash);
        state->Begin(poison); // and dies again
        EXPECT_NE(Text().find("\nH\t" + std::to_string(crash) + "\t" + poison.Sha256 + "\t"),
                  std::string::npos)
            << Text();
    }

    // Handled without a crash: the mark goes, the count stays while the mailbox lists the message.
    auto state = Load();
    EXPECT_EQ(state->Crashes(poison), THandlingState::SetAsideAt + 1);
    state->Begin(elsewhere);
    state->End(elsewhere);
    state->KeepListed(account_, {"uidl-1"});
    state->KeepListed("IMAP4 " + account_, {});
    EXPECT_TRUE(Load()->Crashed().empty());
    EXPECT_EQ(Load()->Crashes(poison), THandlingState::SetAsideAt + 1);
    EXPECT_EQ(Load()->Records().size(), 1u);
    // The same id with other bytes is another message.
    state->Begin(otherBytes);
    state->End(otherBytes);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(HandlingStateTest, TheMarkGoesWhenTheHandlingThrowsAndRecordsGoWithTheirMessage) {
    const TMessageIdentity a = MessageIdentity(account_, "7/1", kRaw),
                           b = MessageIdentity(account_, "7/2", kRaw);
    auto state = Load();
    try {
        const THandlingGuard guard(state.get(), a);
        EXPECT_NE(Text().find("\nH\t0\t"), std::string::npos) << Text();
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
    EXPECT_EQ(state->Crashes(a), 1);
    EXPECT_EQ(state->Crashes(b), 1);
    state->KeepListed(account_, {"7/2"});
    EXPECT_EQ(Load()->Crashes(a), 0);
    EXPECT_EQ(Load()->Crashes(b), 1);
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
        {"bad escape", std::string(good).replace(good.find("%25"), 3, "%G5"), "rad 2 kan inte läsas"},
        {"binary", std::string("\0\xff\xfe\n", 4), "okänt format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        warnings_.clear();
        testenv::WriteFile(file_, c.text);
        auto state = Load();
        EXPECT_TRUE(state->Crashed().empty());
        EXPECT_EQ(state->Crashes(id), 0);
        ASSERT_EQ(warnings_.size(), 1u);
        EXPECT_EQ(warnings_[0], "Tillståndsfilen " + file_.string() + " är skadad (" + c.why +
                                    ") och räknas som tom: ett meddelande som fick tjänsten att krascha kan "
                                    "behandlas igen");
        EXPECT_FALSE(fs::exists(file_));
    }
}
