// A test installation on the Firebird server (or embedded): machine settings in a private folder,
// the cipher key, the location file and databases made from db/.
#pragma once

#include "../worker/LogListener.h"
#include "TestEnv.h"
#include "engine/DatabaseLocation.h"
#include "engine/Installation.h"
#include "engine/db/Firebird.h"
#include "engine/myTCPClient.h"
#include "engine/sys/FieldCipher.h"
#include "engine/sys/MachineSettings.h"
#include "support/brFunc.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

class InstallationTest : public ::testing::Test {
protected:
    // Test key and IV of the installation's shape (not any real installation's).
    static constexpr const char* kKey = "abcdefghijklmnopqrstuvwxyzabcdefghijkl7";
    static constexpr const char* kIv = "zyxwvutsrqponmlkjihgfedcbazyxwvutsrq";

    void SetUp() override {
        config_ = std::make_unique<testenv::TempDir>("pendrix-config");
        setenv("PENDRIX_CONFIG_DIR", config_->str().c_str(), 1);
        setenv("PENDRIX_LOG_PORT", std::to_string(log.port()).c_str(), 1);
        WriteCipherKeyFile(kKey, kIv);
    }
    void TearDown() override {
        if (!dataFolder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dataFolder, ec);
        }
    }

    // A data folder served by the Firebird server (embedded=false) or private to this process.
    TInstallation MakeInstallation(bool embedded = false) {
        TInstallation inst;
        inst.ScriptFolder = (testenv::SourceDir() / "db").string();
        if (embedded) {
            embeddedDir_ = std::make_unique<testenv::TempDir>("pendrix-embedded");
            dataFolder = embeddedDir_->str() + "/data";
            std::filesystem::create_directory(dataFolder);
            inst.Password = "embedded";
        } else {
            std::string tmpl = testenv::Require("PENDRIX_FB_DATADIR") + "/inst-XXXXXX";
            if (!mkdtemp(tmpl.data()))
                throw std::runtime_error("mkdtemp");
            dataFolder = tmpl;
            if (const passwd* pw = getpwnam("firebird"))
                if (chown(dataFolder.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                    throw std::runtime_error("chown");
            inst.Server = testenv::Require("PENDRIX_FB_HOST") + "/" + testenv::Require("PENDRIX_FB_PORT");
            inst.Password = testenv::Require("PENDRIX_FB_PASSWORD");
        }
        inst.DataFolder = dataFolder + "/";
        return inst;
    }

    void Install(const TInstallation& inst) {
        WriteInstallationSettings(inst);
        CreateInstallationDatabases(inst);
    }

    // Gives the installation the blob account of the test emulator.
    static void AddBlobAccount(const TInstallation& inst) {
        fb::Connection lic(ConnectionString(inst.Server, inst.DataFolder + "licenser.fdb"), "SYSDBA",
                           inst.Password);
        fb::Transaction tr(lic);
        fb::Statement st(tr, "INSERT INTO instans (ACCOUNTNAME, ACCOUNTKEY) VALUES (?, ?)");
        st.SetText(0, testenv::Require("PENDRIX_AZURE_ACCOUNT"));
        st.SetText(1, testenv::Require("PENDRIX_AZURE_KEY"));
        st.Execute();
        tr.Commit();
    }

    // Lines received on one channel, without the channel prefix, once every line this process sent
    // before the call has arrived.
    std::vector<std::string> Lines(const char* channel) {
        EXPECT_TRUE(Settled()) << "the lines sent so far did not arrive";
        std::vector<std::string> out;
        const std::string prefix = std::string(channel) + "|";
        for (const auto& l : log.lines())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l.substr(prefix.size()));
        return out;
    }

    // True once every line sent before the call has arrived: the console takes lines in the order they
    // were sent, so a marker sent now comes after all of them. The marker goes on a channel of its own.
    bool Settled() {
        TmyTCPClient client;
        client.IpPort = log.port();
        const std::string marker = "mark " + NewGuidText();
        return client.SendMessage("mark", marker) && log.waitFor(marker, std::chrono::seconds(60));
    }

    LogListener log;
    std::string dataFolder;

private:
    std::unique_ptr<testenv::TempDir> config_;
    std::unique_ptr<testenv::TempDir> embeddedDir_;
};
