// An installation on the Firebird server whose mail settings point at the test SMTP server, with
// helpers to fill company databases and to read what the SMTP server received.
#pragma once

#include "../datamodule/Fixture.h"
#include "engine/DataModule.h"
#include "engine/EPostData.h"
#include "engine/mail/Mime.h"
#include "support/brFunc.h"

#include <Magick++.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

// What the SMTP server stored for one message.
struct TReceived {
    std::string Raw, Connection;
    GMimePtr<GMimeMessage> Message;
};

class MailRunTest : public InstallationTest {
protected:
    struct Company {
        std::string GUID, NAME, EPOSTGUID, DEDOVIVOZI = "J", REMINDER = {};
        std::vector<TInstallationCompany::Setting> Settings = {};
    };

    void Open(const std::vector<Company>& companies) {
        TInstallation inst = MakeInstallation();
        for (size_t i = 0; i < companies.size(); ++i) {
            const Company& c = companies[i];
            inst.Companies.push_back({c.GUID, "c" + std::to_string(i) + ".fdb", c.NAME, c.EPOSTGUID, "",
                                      c.DEDOVIVOZI, c.REMINDER, c.Settings});
        }
        Install(inst);
        MachineSettings().WriteString("Mail", "CaFile", testenv::Require("PENDRIX_MAIL_CA_FILE"));
        dm = std::make_unique<TdmData>();
        dm->GetCompanies();
        const std::string user = "user01";
        const std::string password = dm->EncodeString(testenv::Require("PENDRIX_MAIL_PASSWORD"));
        Setting("protokoll", "POP3");
        Setting("pop_server", testenv::Require("PENDRIX_MAIL_HOST"));
        Setting("pop_username", user);
        Setting("pop_password", "", password);
        Setting("smtp_server", testenv::Require("PENDRIX_MAIL_HOST"));
        Setting("smtp_port", testenv::Require("PENDRIX_MAIL_SMTP_PORT"));
        Setting("smtp_ssl", "J");
        Setting("smtp_tls", "2");
        Setting("smtp_username", user);
        Setting("smtp_password", "", password);
        Setting("namn", "Pendrix Attest");
        Setting("adress", "attest@example.test");
        // Each run of the suite mails its own addresses, so parallel suites never share a spool folder.
        tag_ = NewGuidText().substr(1, 8);
        std::transform(tag_.begin(), tag_.end(), tag_.begin(), ::tolower);
    }

    void TearDown() override {
        // The data module's settings stores outlive the data sets they point at when it is destroyed
        // (member order); detach them first so the teardown reads no freed memory.
        if (dm) {
            dm->ADefault.SetClientDataSet(nullptr);
            dm->CDefault.SetClientDataSet(nullptr);
            dm.reset();
        }
        InstallationTest::TearDown();
    }

    // A row of the installation's settings of group "epost" (a short value or a long text).
    void Setting(const std::string& id, const std::string& data, const std::string& texter = {}) {
        fb::Transaction tr(dm->Licenser());
        fb::Statement del(tr, "DELETE FROM defaults WHERE GRUPP = 'epost' AND ID = ?");
        del.SetText(0, id);
        del.Execute();
        fb::Statement ins(
            tr, "INSERT INTO defaults (GRUPP, USERID, ID, DATA, TEXTER) VALUES ('epost', '', ?, ?, ?)");
        ins.SetText(0, id);
        ins.SetText(1, data);
        ins.SetText(2, texter);
        ins.Execute();
        tr.Commit();
    }

    // An address of this test's own; the test SMTP server refuses those of domains refused.invalid (550)
    // and deferred.invalid (450) at RCPT TO.
    std::string Address(const std::string& who, const std::string& domain = "example.test") const {
        return who + "-" + tag_ + "@" + domain;
    }
    // What the run reports when the test SMTP server refused the address for good.
    static std::string RefusedText(const std::string& address) {
        return "SMTP-servern " + testenv::Require("PENDRIX_MAIL_HOST") + ":" +
               testenv::Require("PENDRIX_MAIL_SMTP_PORT") +
               ": sändningen av e-post misslyckades. Servern tog inte emot mottagaren " + address +
               " (550 5.1.1 <" + address +
               ">: Recipient address rejected: User unknown). (curl 55: RCPT failed: 550)";
    }

    // Runs statements in the company's database: each is SQL with `?` and its text parameters (an
    // empty optional is NULL).
    using Params = std::vector<std::optional<std::string>>;
    void Exec(const std::string& companyGuid, const std::string& sql, const Params& params = {}) {
        dm->OpenCompany(companyGuid, "");
        fb::Statement st(dm->CompanyTransaction(), sql);
        for (size_t i = 0; i < params.size(); ++i)
            st.SetOptText(i, params[i]);
        st.Execute();
        dm->Commit();
    }
    // Rows of a select in the company's database, each column as text ("<null>" for NULL).
    std::vector<std::vector<std::string>> Query(const std::string& companyGuid, const std::string& sql) {
        dm->OpenCompany(companyGuid, "");
        fb::Statement st(dm->CompanyTransaction(), sql);
        st.Execute();
        std::vector<std::vector<std::string>> out;
        while (st.Fetch()) {
            std::vector<std::string> r;
            for (size_t i = 0; i < st.ColumnCount(); ++i)
                r.push_back(st.IsNull(i) ? "<null>" : st.GetText(i));
            out.push_back(r);
        }
        dm->Commit();
        return out;
    }

    // Runs one mail operation as the worker does: a fresh mail module over the data module.
    template <typename Op> void Run(Op op, TTerminatedEvent stop = {}) {
        TdmEPost ep;
        ep.dmData = dm.get();
        ep.AvbrytEvent = std::move(stop);
        op(ep);
        dm->cdsCompanies.Close(); // the next run reads the list afresh, as the next cycle does
        dm->GetCompanies();
    }

    // The messages the SMTP server stored for the address, oldest first.
    std::vector<TReceived> Received(const std::string& address) const {
        std::vector<TReceived> out;
        std::string name = address;
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        const std::filesystem::path folder =
            std::filesystem::path(testenv::Require("PENDRIX_MAIL_SMTP_SPOOL")) / name;
        if (!std::filesystem::exists(folder))
            return out;
        std::vector<std::filesystem::path> metas;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().extension() == ".json" && e.path().filename().string()[0] != '.')
                metas.push_back(e.path());
        std::sort(metas.begin(), metas.end());
        for (const auto& meta : metas) {
            TReceived r;
            const std::string json = testenv::ReadFile(meta);
            const std::string key = "\"connection\": \"";
            const size_t at = json.find(key);
            if (at != std::string::npos)
                r.Connection =
                    json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
            std::filesystem::path eml = meta;
            r.Raw = testenv::ReadFile(eml.replace_extension(".eml"));
            r.Message = ParseMimeMessage(r.Raw);
            out.push_back(std::move(r));
        }
        return out;
    }

    // The run's own progress lines, without the login lines of the mail settings.
    std::vector<std::string> RunLines() {
        std::vector<std::string> out;
        for (const auto& l : Lines(MsgCatProgress))
            if (l.rfind("Loggar in med", 0) != 0)
                out.push_back(l);
        return out;
    }

    // After `runs` runs that met a permanently refused address (reported as `report`) and a temporarily
    // refused one: the error channel holds the report once per run, the progress channel the temporary
    // refusal once per run.
    void ExpectRefusalReports(long runs, const std::string& report) {
        ASSERT_TRUE(Settled());
        EXPECT_EQ(Lines(MsgCatError), std::vector<std::string>(runs, report));
        const auto progress = RunLines();
        EXPECT_EQ(
            std::count_if(progress.begin(), progress.end(),
                          [](const std::string& l) { return l.ends_with("(curl 55: RCPT failed: 450)"); }),
            runs)
            << ::testing::PrintToString(progress);
    }

    // Column (counted in characters from 1) at which the text starts in the line; 0 when absent.
    static size_t ColumnOf(const std::string& line, const std::string& text) {
        const size_t at = line.find(text);
        if (at == std::string::npos)
            return 0;
        size_t n = 1;
        for (size_t i = 0; i < at; ++i)
            n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        return n;
    }

    static std::string Header(GMimeMessage* m, const char* name) {
        const char* v = g_mime_object_get_header(GMIME_OBJECT(m), name);
        return v ? v : "";
    }
    static std::string Subject(GMimeMessage* m) {
        const char* v = g_mime_message_get_subject(m);
        return v ? v : "";
    }
    static std::string ContentType(GMimeObject* o) {
        char* text = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
        std::string out = text;
        g_free(text);
        return out;
    }
    // The decoded content of a leaf part.
    static std::string Content(GMimeObject* o) {
        GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
        GMimePtr<GMimeStream> mem(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(w, mem.get());
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
        return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }

    // A small picture in the format given.
    static std::string Picture(const std::string& format) {
        Magick::InitializeMagick(nullptr);
        Magick::Image img(Magick::Geometry(40, 30), Magick::Color("blue"));
        img.magick(format);
        Magick::Blob blob;
        img.write(&blob);
        return std::string(static_cast<const char*>(blob.data()), blob.length());
    }

    // Drops the run's connection to a company database (index in Open's list) in the middle of a write
    // of table epost: a trigger makes every such write wait for a row that the gate holds, and once a
    // write waits, every other connection to the database is ended. Open the gate before the run and
    // join it after.
    class TConnectionDrop {
    public:
        TConnectionDrop(MailRunTest& test, size_t company) {
            const std::string location = testenv::Require("PENDRIX_FB_HOST") + "/" +
                                         testenv::Require("PENDRIX_FB_PORT") + ":" + test.dataFolder + "/c" +
                                         std::to_string(company) + ".fdb";
            fb::Connection setup(location, TdmData::DatabaseUser, testenv::Require("PENDRIX_FB_PASSWORD"));
            for (const char* sql : {"CREATE TABLE gate (ID INTEGER)", "INSERT INTO gate VALUES (1)",
                                    "CREATE TRIGGER epost_gate FOR epost BEFORE INSERT OR UPDATE AS "
                                    "BEGIN UPDATE gate SET ID = ID; END"}) {
                fb::Transaction tr(setup);
                fb::Statement(tr, sql).Execute();
                tr.Commit();
            }
            std::promise<void> held;
            auto heldFuture = held.get_future();
            worker_ = std::thread([this, location, held = std::move(held)]() mutable {
                fb::Connection gate(location, TdmData::DatabaseUser, testenv::Require("PENDRIX_FB_PASSWORD"));
                fb::Transaction hold(gate);
                fb::Statement(hold, "UPDATE gate SET ID = ID").Execute();
                held.set_value();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
                while (!dropped_ && std::chrono::steady_clock::now() < until) {
                    fb::Transaction look(gate);
                    fb::Statement waiting(look, "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 "
                                                "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                                                "AND MON$SQL_TEXT CONTAINING 'epost'");
                    waiting.Execute();
                    if (waiting.Fetch() && waiting.GetInt(0) > 0) {
                        fb::Statement(look, "DELETE FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
                                            "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION")
                            .Execute();
                        dropped_ = true;
                    }
                    look.Commit();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                hold.Rollback();
            });
            heldFuture.wait();
        }
        ~TConnectionDrop() { Join(); }
        // True when a waiting write's connection was ended.
        bool Join() {
            if (worker_.joinable())
                worker_.join();
            return dropped_;
        }

    private:
        std::thread worker_;
        std::atomic<bool> dropped_{false};
    };

    std::unique_ptr<TdmData> dm;

private:
    std::string tag_;
};
