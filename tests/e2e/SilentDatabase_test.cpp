// The installation's database server accepts connections and never answers: each connect gives up at
// its bound, names the database on the error channel and ends the cycle. A stop during the connect ends
// the service within two seconds with exit code 0, and counts neither as a fault nor as an interruption.
#include "ServiceRun.h"
#include "SilentPeer.h"
#include "engine/DatabaseLocation.h"
#include "engine/incoming/HandlingState.h"

class SilentDatabaseTest : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        TInstallation inst = MakeInstallation(true);
        inst.Server = "127.0.0.1/" + std::to_string(peer_.port());
        WriteInstallationSettings(inst);
        licenser_ = ConnectionString(inst.Server, inst.DataFolder + "licenser.fdb");
        setenv("PENDRIX_STATE_DIR", state_.str().c_str(), 1);
    }

    // Waits until the peer has had `n` connections; the time it took.
    std::chrono::steady_clock::duration WaitForConnections(size_t n, std::chrono::seconds bound) {
        const auto start = std::chrono::steady_clock::now();
        while (peer_.connections() < n && std::chrono::steady_clock::now() - start < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::chrono::steady_clock::now() - start;
    }

    testenv::SilentPeer peer_;
    std::string licenser_;
    testenv::TempDir state_{"kelmora-silent-state"};
};

TEST_F(SilentDatabaseTest, TheConnectGivesUpAtItsBoundAndAStopDuringItEndsTheServiceAtOnce) {
    using namespace std::chrono;
    const pid_t pid = e2e::StartKelmora();
    WaitForConnections(1, seconds(30));
    ASSERT_EQ(peer_.connections(), 1u) << "the worker did not connect";

    // The first cycle: the connect gives up after its bound, named, and the cycle ends.
    const std::string named = "Databasservern svarar inte: anslutningen till " + licenser_ +
                              " gavs upp efter " +
                              std::to_string(fb::Connection::DefaultConnectTimeout.count()) + " sekunder.";
    const auto waited = steady_clock::now();
    EXPECT_TRUE(log.waitFor(std::string(MsgCatError) + "|" + named, seconds(40)));
    EXPECT_LE(steady_clock::now() - waited, fb::Connection::DefaultConnectTimeout + seconds(2));
    EXPECT_TRUE(log.waitFor(std::string(MsgCatProgress) + "|Nästa e-post ", seconds(5)));

    // The worker connects again (for the interval of the next cycle); a stop during that connect ends
    // the service.
    WaitForConnections(2, seconds(30));
    ASSERT_EQ(peer_.connections(), 2u) << "the worker did not connect again";
    std::this_thread::sleep_for(milliseconds(1500));
    const size_t errorsBefore = Lines(MsgCatError).size();
    const auto stopAt = steady_clock::now();
    const int status = e2e::StopKelmora(pid, SIGTERM);
    const auto stopTook = steady_clock::now() - stopAt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(stopTook, seconds(2));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Lines(MsgCatError).size(), errorsBefore) << "the stop was reported as a failure";
    EXPECT_EQ(e2e::Count(Lines(MsgCatError), named), 1u);
    EXPECT_FALSE(std::filesystem::exists(state_.path() / THandlingState::FileName))
        << "counted as a fault or an interruption";
    EXPECT_FALSE(std::filesystem::exists(state_.path() / "bugreport.txt"));
}
