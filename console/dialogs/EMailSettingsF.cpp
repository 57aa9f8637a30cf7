/*
 * Builds an e-mail settings dialog in which each editor is bound to one field of a settings record
 * through a member pointer. Each editor builder connects a handler that writes the widget's value
 * into the record and calls Edited, and it also registers a filler that copies the record back
 * into the widget. LoadSettings reads a settings table into the record and notes which keys failed
 * to load. It then runs every filler through FillEditors with filling_ set, so those programmatic
 * changes do not count as edits. UpdateActions derives what is enabled from isChanged, running_
 * and the record, and RunAction lets only one action run at a time.
 */
#include "EMailSettingsF.h"

#include "CompanyF.h"
#include "DialogSupport.h"
#include "MailConnectionTest.h"
#include "MeddelandeF.h"
#include "TestLoggF.h"
#include "engine/CentralHandler.h"
#include "engine/DataModule.h"
#include "support/brFunc.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <map>
#include <vector>

namespace {
using R = TEMailSettingsRecord;

// The TLS modes of the lookups, sorted by name; the lookups store the id.
struct TTlsMode {
    // The value stored in the record; NAMN is only the shown text.
    int ID;
    const char* NAMN;
};
// The order is by name, not by id, so a combo index is not a mode id: "UseImplicitTLS" sits at
// index 2 but has id 1. The combo therefore always goes through itemData and findData.
constexpr TTlsMode kTlsModes[] = {
    {0, "NoTLSSupport"}, {3, "UseExplicitTLS"}, {1, "UseImplicitTLS"}, {2, "UseRequireTLS"}};

// Upper bound of both port spin boxes; their lower bound is 1.
constexpr int kPortMax = 65535;

// A setting as the administrator finds it: the label of its field and the box or page it lies in.
std::string ShownName(const std::string& key) {
    // Built once, on the first call, as a function-local static.
    static const std::map<std::string, std::string> names = {
        {"namn", "\"Visa Namn\""},
        {"adress", "\"E-postadress\""},
        {"returnaddress", "\"Returadress\""},
        {"intervall", "\"Intervall\""},
        {"separatakonto", "\"Separata epostkonton\""},
        {"smtp_server", "\"Server\" under \"Utgående server (SMTP)\""},
        {"smtp_username", "\"Användare\" under \"Utgående server (SMTP)\""},
        {"smtp_password", "\"Lösenord\" under \"Utgående server (SMTP)\""},
        {"smtp_port", "\"Port\" under \"Utgående server (SMTP)\""},
        {"smtp_ssl", "\"SSL\" under \"Utgående server (SMTP)\""},
        {"smtp_tls", "\"TLS\" under \"Utgående server (SMTP)\""},
        {"protokoll", "\"Protokoll\" under \"Inkommande server\""},
        {"pop_server", "\"Server\" under \"Inkommande server\""},
        {"pop_username", "\"Användare\" under \"Inkommande server\""},
        {"pop_password", "\"Lösenord\" under \"Inkommande server\""},
        {"pop_port", "\"Port\" under \"Inkommande server\""},
        {"pop_ssl", "\"SSL\" under \"Inkommande server\""},
        {"pop_tls", "\"TLS\" under \"Inkommande server\""},
        {"ärende", "\"Ärende\" på sidan \"E-post attest\" under \"Meddelande\""},
        {"body", "texten på sidan \"E-post attest\" under \"Meddelande\""},
        {"remärende", "\"Ärende\" på sidan \"Påminnelser\" under \"Meddelande\""},
        {"rembody", "texten på sidan \"Påminnelser\" under \"Meddelande\""},
        // Kept for the reminders and the invoice server, without a field of their own here.
        {"remsmtp_server", "påminnelsernas SMTP-server"},
        {"remsmtp_username", "påminnelsernas SMTP-användare"},
        {"remsmtp_password", "påminnelsernas SMTP-lösenord"},
        {"remsmtp_port", "påminnelsernas SMTP-port"},
        {"remsmtp_ssl", "påminnelsernas SMTP-SSL"},
        {"remsmtp_tls", "påminnelsernas SMTP-TLS"},
        {"remnamn", "påminnelsernas avsändarnamn"},
        {"remadress", "påminnelsernas avsändaradress"},
        {"remavvikandeserver", "påminnelsernas avvikande server"},
        {"fakt_server", "fakturaserverns namn"},
        {"fakt_username", "fakturaserverns användare"},
        {"fakt_password", "fakturaserverns lösenord"},
    };
    const auto found = names.find(key);
    // A key without an entry is shown quoted as it stands, so "foo" becomes "\"foo\"".
    return found != names.end() ? found->second : "\"" + key + "\"";
}

// The button mirrors its default action, so disabling the action in UpdateActions also greys the
// button.
QToolButton* ImageButton(QWidget* parent, QAction* action) {
    auto* b = new QToolButton(parent);
    b->setDefaultAction(action);
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    return b;
}

// A server's port, "SSL:", "TLS:" and its test button on one row.
QLayout* ConnectionRow(QWidget* parent, QSpinBox* port, QCheckBox* ssl, QComboBox* tls, QAction* test) {
    // Returned unparented; the form row it is added to takes ownership.
    auto* row = new QHBoxLayout;
    row->addWidget(port);
    row->addSpacing(8);
    row->addWidget(new QLabel("SSL:", parent));
    row->addWidget(ssl);
    row->addSpacing(8);
    row->addWidget(new QLabel("TLS:", parent));
    // Stretch 1 gives the TLS list whatever width the row has left.
    row->addWidget(tls, 1);
    row->addWidget(ImageButton(parent, test));
    return row;
}
} // namespace

// dmData is used by load, save and import, so it must outlive the dialog.
TEMailSettings::TEMailSettings(QWidget* parent, TdmData* dm) : QDialog(parent), dmData(dm) {
    setObjectName("TEMailSettings");
    setWindowTitle("E-postinställningar");
    resize(613, 657);

    aOk = new QAction("&Ok", this);
    aOk->setObjectName("aOk");
    connect(aOk, &QAction::triggered, this, [this] { aOkExecute(); });
    aAvbryt = new QAction("&Avbryt", this);
    aAvbryt->setObjectName("aAvbryt");
    connect(aAvbryt, &QAction::triggered, this, [this] { reject(); });
    // The test actions must exist before BuildSmtp and BuildIncoming run, because ConnectionRow
    // attaches them to buttons.
    aPopTest = new QAction(style()->standardIcon(QStyle::SP_DialogApplyButton), QString(), this);
    aPopTest->setObjectName("aPopTest");
    aPopTest->setToolTip("Testa anslutningen till den inkommande servern");
    connect(aPopTest, &QAction::triggered, this, [this] { aPopTestExecute(); });
    aSMTPTest = new QAction(style()->standardIcon(QStyle::SP_DialogApplyButton), QString(), this);
    aSMTPTest->setObjectName("aSMTPTest");
    aSMTPTest->setToolTip("Testa anslutningen till SMTP-servern");
    connect(aSMTPTest, &QAction::triggered, this, [this] { aSMTPTestExecute(); });

    // Top bar.
    bImportera = new QPushButton("&Importera...", this);
    bImportera->setObjectName("bImportera");
    // Without autoDefault, a focused push button does not become the dialog's default button, so
    // Enter does not trigger an import.
    bImportera->setAutoDefault(false);
    connect(bImportera, &QPushButton::clicked, this, [this] { cxButton1Click(); });
    auto* top = new QHBoxLayout;
    top->addWidget(bImportera);
    top->addStretch();

    // Left: the three groups; right: the protocol log.
    auto* left = new QVBoxLayout;
    // Each builder appends to fillers_, so the fill order follows the order of these calls.
    left->addWidget(BuildSettings());
    left->addWidget(BuildSmtp());
    left->addWidget(BuildIncoming());
    left->addStretch();
    auto* pLog = new QWidget(this);
    pLog->setObjectName("pLog");
    pLog->setFixedWidth(289);
    frmTestLogg = new TTestLogForm(pLog);
    auto* logLayout = new QVBoxLayout(pLog);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logLayout->addWidget(frmTestLogg);
    auto* middle = new QHBoxLayout;
    middle->addLayout(left, 1);
    middle->addWidget(pLog);

    // Bottom bar.
    bMeddelande = new QPushButton("&Meddelande", this);
    bMeddelande->setObjectName("bMeddelande");
    bMeddelande->setAutoDefault(false);
    connect(bMeddelande, &QPushButton::clicked, this, [this] { bMeddelandeClick(); });
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(bMeddelande);
    bottom->addStretch();
    bottom->addWidget(OkCancelButtons(this, aOk, aAvbryt));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(middle, 1);
    layout->addLayout(bottom);

    new TEnterMovesFocus(this);
    // Sets the initial enabled state before any settings are loaded; loading happens on the first
    // show.
    UpdateActions();
}

QWidget* TEMailSettings::BuildSettings() {
    auto* group = new QGroupBox("Inställningar", this);
    auto* form = new QFormLayout(group);
    form->addRow("Visa Namn:", eEpostNamn = TextEditor(group, "eEpostNamn", &R::epostnamn, 50));
    form->addRow("E-postadress:", eEpostAdress = TextEditor(group, "eEpostAdress", &R::epostadress, 50));
    form->addRow("Returadress:", eReturer = TextEditor(group, "eReturer", &R::returnaddress, 50));
    auto* interval = new QHBoxLayout;
    // With a range of -1 to 60, an unreadable interval is shown blank at -2, one step below the
    // minimum.
    interval->addWidget(eIntervall = SpinEditor(group, "eIntervall", &R::intervall, -1, 60));
    interval->addWidget(new QLabel("(minuter)", group));
    interval->addStretch();
    form->addRow("Intervall:", interval);

    cbSeparata = new QCheckBox("Separata epostkonton", group);
    cbSeparata->setObjectName("cbSeparata");
    connect(cbSeparata, &QCheckBox::toggled, this, [this](bool on) {
        // The filler's setChecked would otherwise be taken as an edit and mark the dialog changed.
        if (filling_)
            return;
        // Stored as the single character 'J' or 'N'. The filler ticks the box only for a
        // case-insensitive "J", so any other stored text shows unticked.
        cdsData.separata.assign(1, on ? 'J' : 'N');
        Edited(EMailSettingKeyOf(&R::separata));
    });
    // Registered after the handler, so reloading goes through the filling_ guard above.
    fillers_.push_back([this] { cbSeparata->setChecked(SameTextAscii(cdsData.separata, "J")); });
    form->addRow(cbSeparata);
    form->addRow(new QLabel("(Alla konton måste ha samma löenord)", group));
    return group;
}

QWidget* TEMailSettings::BuildSmtp() {
    auto* group = new QGroupBox("Utgående server (SMTP)", this);
    auto* form = new QFormLayout(group);
    form->addRow("Server:", eSMTPServer = TextEditor(group, "eSMTPServer", &R::smtpserver, 50));
    form->addRow(cbSMTPAut = CheckEditor(group, "cbSMTPAut", "Kräver autentisering", &R::smtpauth));
    form->addRow("Användare:", eSMTPUser = TextEditor(group, "eSMTPUser", &R::smtpusername, 50));
    form->addRow("Lösenord:", eSMTPPassword = TextEditor(group, "eSMTPPassword", &R::smtppassword, 50, true));
    eSmtpPort = SpinEditor(group, "eSmtpPort", &R::smtpport, 1, kPortMax);
    cbSmtpSSL = CheckEditor(group, "cbSmtpSSL", QString(), &R::smtpSSL);
    cbSmtpTLS = TlsEditor(group, "cbSmtpTLS", &R::smtpTLS);
    form->addRow("Port:", ConnectionRow(group, eSmtpPort, cbSmtpSSL, cbSmtpTLS, aSMTPTest));
    return group;
}

QWidget* TEMailSettings::BuildIncoming() {
    auto* group = new QGroupBox("Inkommande server", this);
    auto* form = new QFormLayout(group);

    auto* rgPOP = new QWidget(group);
    rgPOP->setObjectName("rgPOP");
    rbPOP3 = new QRadioButton("POP3", rgPOP);
    rbIMAP4 = new QRadioButton("IMAP4", rgPOP);
    auto* protocols = new QButtonGroup(rgPOP);
    auto* columns = new QHBoxLayout(rgPOP);
    columns->setContentsMargins(0, 0, 0, 0);
    for (QRadioButton* rb : {rbPOP3, rbIMAP4}) {
        // The object names become "rbPOP3" and "rbIMAP4".
        rb->setObjectName("rb" + rb->text());
        protocols->addButton(rb);
        columns->addWidget(rb);
        // The item's text is the stored value.
        connect(rb, &QRadioButton::toggled, this, [this, rb](bool on) {
            // toggled fires for the button being unticked as well; skipping it means only the
            // newly chosen protocol is written.
            if (filling_ || !on)
                return;
            // The stored value is exactly "POP3" or "IMAP4".
            cdsData.popprotokoll = StdStr(rb->text());
            Edited(EMailSettingKeyOf(&R::popprotokoll));
        });
    }
    fillers_.push_back([this, protocols] {
        // A stored value that is neither item leaves both unticked.
        protocols->setExclusive(false);
        rbPOP3->setChecked(SameTextAscii(cdsData.popprotokoll, "POP3"));
        rbIMAP4->setChecked(SameTextAscii(cdsData.popprotokoll, "IMAP4"));
        protocols->setExclusive(true);
    });
    columns->addStretch();
    form->addRow("Protokoll:", rgPOP);
    form->addRow("Server:", ePopServer = TextEditor(group, "ePopServer", &R::popserver, 50));
    form->addRow("Användare:", ePopUser = TextEditor(group, "ePopUser", &R::popusername, 50));
    form->addRow("Lösenord:", ePopPassword = TextEditor(group, "ePopPassword", &R::poppassword, 50, true));
    ePopPort = SpinEditor(group, "ePopPort", &R::popport, 1, kPortMax);
    cbPopSSL = CheckEditor(group, "cbPopSSL", QString(), &R::popSSL);
    cbPopTLS = TlsEditor(group, "cbPopTLS", &R::popTLS);
    form->addRow("Port:", ConnectionRow(group, ePopPort, cbPopSSL, cbPopTLS, aPopTest));
    return group;
}

QLineEdit* TEMailSettings::TextEditor(QWidget* parent, const char* name, std::string R::*field, size_t width,
                                      bool password) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    // width limits the number of characters that can be typed.
    edit->setMaxLength(static_cast<int>(width));
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    // textEdited fires only for user input and not for setText, so, unlike the other editors, no
    // filling_ check is needed here.
    connect(edit, &QLineEdit::textEdited, this, [this, field](const QString& text) {
        cdsData.*field = StdStr(text);
        Edited(EMailSettingKeyOf(field));
    });
    fillers_.push_back([this, edit, field] { edit->setText(QStr(cdsData.*field)); });
    return edit;
}

QSpinBox* TEMailSettings::SpinEditor(QWidget* parent, const char* name, int R::*field, int min, int max) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(name);
    spin->setRange(min, max);
    // A setting that could not be read shows blank: one step below the range, shown as a blank text,
    // until a value is typed or stepped to.
    connect(spin, &QSpinBox::valueChanged, this, [this, spin, field, min](int value) {
        if (filling_)
            return;
        if (!spin->specialValueText().isEmpty()) {
            // Stops the clamping done by setMinimum from re-entering this handler.
            const QSignalBlocker block(spin);
            spin->setSpecialValueText(QString());
            spin->setMinimum(min);
            value = spin->value();
        }
        cdsData.*field = value;
        Edited(EMailSettingKeyOf(field));
    });
    fillers_.push_back([this, spin, field, min] {
        // Whether to show blank depends only on the key being listed in unloaded_, not on the
        // value held in the record.
        const bool blank = unloaded_.count(EMailSettingKeyOf(field)) > 0;
        spin->setSpecialValueText(blank ? QStringLiteral(" ") : QString());
        // The extra step below the range exists only while blank, so a value typed later cannot go
        // below min.
        spin->setMinimum(blank ? min - 1 : min);
        spin->setValue(blank ? min - 1 : cdsData.*field);
    });
    return spin;
}

QCheckBox* TEMailSettings::CheckEditor(QWidget* parent, const char* name, const QString& text,
                                       bool R::*field) {
    auto* check = new QCheckBox(text, parent);
    check->setObjectName(name);
    connect(check, &QCheckBox::toggled, this, [this, field](bool on) {
        if (filling_)
            return;
        // The bool is written straight into the record; the filler reads it back unchanged.
        cdsData.*field = on;
        Edited(EMailSettingKeyOf(field));
    });
    fillers_.push_back([this, check, field] { check->setChecked(cdsData.*field); });
    return check;
}

QComboBox* TEMailSettings::TlsEditor(QWidget* parent, const char* name, int R::*field) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    // The drop-down is a list with the column header "Benämning".
    auto* list = new QTableView(combo);
    list->setObjectName(QString(name) + "List");
    combo->setView(list);
    for (const TTlsMode& m : kTlsModes)
        combo->addItem(m.NAMN, m.ID);
    // The cast is guarded, so if the combo's model were anything other than a QStandardItemModel
    // the header would simply be left unset.
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model()))
        model->setHorizontalHeaderLabels({"Benämning"});
    list->verticalHeader()->hide();
    list->horizontalHeader()->setStretchLastSection(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setShowGrid(false);
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo, field](int index) {
        // An index of -1 comes from a cleared selection; ignoring it leaves the stored mode
        // untouched.
        if (filling_ || index < 0)
            return;
        cdsData.*field = combo->itemData(index).toInt();
        Edited(EMailSettingKeyOf(field));
    });
    // A stored mode outside the list shows nothing and stays as it is.
    fillers_.push_back([this, combo, field] {
        const bool blank = unloaded_.count(EMailSettingKeyOf(field)) > 0;
        // findData returns -1 for an id that is not in kTlsModes, which shows an empty combo.
        combo->setCurrentIndex(blank ? -1 : combo->findData(cdsData.*field));
    });
    return combo;
}

void TEMailSettings::FillEditors() {
    // Every editor handler except textEdited checks filling_. It is cleared again before a
    // filler's exception is rethrown, so later user edits still count.
    filling_ = true;
    try {
        for (const auto& fill : fillers_)
            fill();
    } catch (...) {
        filling_ = false;
        throw;
    }
    filling_ = false;
}

void TEMailSettings::Changed() {
    isChanged = true;
    UpdateActions();
}

void TEMailSettings::Edited(const char* key) {
    // A value typed anew is saved, also where the stored one could not be read.
    if (key)
        unloaded_.erase(key);
    Changed();
}

void TEMailSettings::UpdateActions() {
    // OK needs unsaved changes, and every control is held disabled while an action is running.
    aOk->setEnabled(isChanged && !running_);
    aPopTest->setEnabled(IncomingTestEnabled(cdsData) && !running_);
    aSMTPTest->setEnabled(SmtpTestEnabled(cdsData) && !running_);
    bImportera->setEnabled(!running_);
    bMeddelande->setEnabled(!running_);
}

void TEMailSettings::RunAction(const std::function<void()>& action) {
    // A second action started while one is running is dropped rather than queued.
    if (running_)
        return;
    running_ = true;
    UpdateActions();
    RunGuarded(action);
    // running_ is cleared only after RunGuarded returns.
    running_ = false;
    UpdateActions();
}

void TEMailSettings::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Settings load only on the first show, so hiding and showing the dialog again keeps the
    // user's edits.
    if (shown_)
        return;
    shown_ = true;
    FocusIfPossible(eEpostNamn);
    // Loading fills the editors before ReportUnloaded throws, so the dialog shows the readable
    // values along with the report.
    RunGuarded([this] {
        LoadSettings(dmData->ADefault.ClientDataSet());
        ReportUnloaded();
    });
}

void TEMailSettings::LoadSettings(TDefaultsDataSet* dataSet) {
    TEMailSettingsRecord loaded;
    std::vector<TEMailSettingFailure> failures;
    {
        // A store of its own over the table; it closes the data set when it goes.
        TbrDefault store(this);
        // The braces end the store's lifetime before any dialog state is replaced.
        store.SetClientDataSet(dataSet);
        TEMailSettingsCipher cipher;
        cipher.DecodeString = [this](const std::string& s) { return dmData->DecodeString(s); };
        loaded = LoadEMailSettings(store, cipher, failures);
    }
    // The record, the unreadable keys and their reasons are replaced together, so nothing from an
    // earlier load carries over.
    cdsData = loaded;
    unloaded_.clear();
    loadFailures_ = failures;
    for (const auto& f : failures)
        unloaded_.insert(f.Key);
    FillEditors();
    // Cleared after the fillers run, so filling never leaves the dialog marked as changed.
    isChanged = false;
    UpdateActions();
}

void TEMailSettings::ReportUnloaded() {
    if (unloaded_.empty())
        return;
    // Selects the singular or plural Swedish wording throughout the message.
    const bool one = unloaded_.size() == 1;
    std::vector<std::string> names;
    // Names follow the order of EMailSettingKeys, not the sorted order of the set.
    for (const auto& k : EMailSettingKeys())
        if (unloaded_.count(k.Key))
            names.push_back(ShownName(k.Key));
    std::string fields;
    for (size_t i = 0; i < names.size(); ++i)
        fields += (i == 0 ? "" : i + 1 == names.size() ? " och " : ", ") + names[i];
    // Why each could not be read.
    std::string why;
    for (const auto& f : loadFailures_)
        why += (one ? "" : ShownName(f.Key) + ": ") + ExceptionMessage(f.Failure) + "\n";
    // Removes the trailing newline added after the last reason.
    if (!why.empty())
        why.pop_back();
    std::string text = (one ? "Fältet " : "Fälten ") + fields + " kunde inte läsas och visas " +
                       (one ? "tomt; det sparas" : "tomma; de sparas") +
                       " bara om ett nytt värde anges.\n\n" + why;
    // The worker reads such an interval as no pause at all.
    if (unloaded_.count("intervall"))
        text += "\n\nTills ett tal sparas i fältet \"Intervall\" körs e-posthanteringen utan paus mellan "
                "körningarna.";
    // The report travels as an exception, so whichever guard surrounds the load shows it.
    throw EmyException(text);
}

void TEMailSettings::aOkExecute() {
    if (!isChanged)
        return;
    // isChanged is cleared only at the end of a save that succeeded, so a failed save leaves the
    // dialog open with OK still enabled.
    RunAction([this] {
        // The installation's store reads its table afresh.
        dmData->ReloadInstallationSettings();
        TEMailSettingsCipher cipher;
        cipher.EncodeString = [this](const std::string& s) { return dmData->EncodeString(s); };
        // unloaded_ is passed along with the record, so the save can tell which settings were
        // never read.
        SaveEMailSettings(dmData->ADefault, cipher, cdsData, unloaded_);
        // Updates are applied only when the defaults data set exists and is active.
        if (TDefaultsDataSet* ds = dmData->ADefault.ClientDataSet(); ds && ds->Active())
            ds->ApplyUpdates();
        isChanged = false;
    });
    if (!isChanged)
        accept();
}

void TEMailSettings::reject() {
    // Ignored while an action runs, so neither Esc nor the window's close button ends the dialog
    // in the middle of a test.
    if (!running_)
        QDialog::reject();
}

void TEMailSettings::cxButton1Click() {
    RunAction([this] {
        auto& companies = dmData->cdsCompanies;
        // The company list is fetched only when it is not already open.
        if (!companies.Active())
            dmData->GetCompanies();
        if (companies.RecordCount() == 0) {
            DialogPrompts().Error("Det finns inget företag att importera från.");
            return;
        }
        // The picker appears only when there is more than one company; with exactly one, the
        // current row is used directly.
        if (companies.RecordCount() > 1) {
            TCompanyForm picker(this, dmData);
            if (picker.exec() != QDialog::Accepted)
                return;
        }
        // The chosen company is read from the list's current row after the picker closes.
        const TCompanyRow chosen = companies.Current();
        if (!DialogPrompts().Confirm(
                QString("Importera e-postinställningar från %1?").arg(QStr(chosen.NAME))))
            return;
        dmData->OpenCompany(chosen.GUID, "");
        // Throwing here reaches RunAction's guard and leaves the loaded settings untouched.
        if (!dmData->CompanySelected())
            throw EmyException("Företagets databas kunde inte väljas");
        // Replaces the record and unloaded_ with the company's values, as a first load would.
        LoadSettings(dmData->CDefault.ClientDataSet());
        // OK stores the imported values in the installation database.
        Changed();
        // Changed runs before the report is thrown, so OK stays enabled even when some fields
        // could not be read.
        ReportUnloaded();
    });
}

void TEMailSettings::bMeddelandeClick() {
    RunAction([this] {
        TMeddelandeForm editor(this);
        editor.SetRecord(cdsData);
        if (editor.exec() != QDialog::Accepted)
            return;
        const TEMailSettingsRecord edited = editor.Record();
        // Only the four template fields are taken back from the editor.
        for (std::string R::*field : {&R::subject, &R::body, &R::remsubject, &R::rembody})
            if (edited.*field != cdsData.*field) {
                cdsData.*field = edited.*field;
                // Only a template that really changed drops out of unloaded_, so one left as it
                // was stays unsaved.
                unloaded_.erase(EMailSettingKeyOf(field));
            }
        // Marks the dialog changed even when the editor was accepted without any differences.
        Changed();
    });
}

void TEMailSettings::aPopTestExecute() {
    // Repeats the enabled check, so calling the test directly with incomplete settings does
    // nothing.
    if (!IncomingTestEnabled(cdsData))
        return;
    // The test reads the record, not the widgets, so values the user has not finished editing are
    // not used.
    RunAction([this] { RunIncomingTest(cdsData, *frmTestLogg); });
}

void TEMailSettings::aSMTPTestExecute() {
    if (!SmtpTestEnabled(cdsData))
        return;
    // Runs under RunAction, so every other control stays disabled until the test and its log
    // output are finished.
    RunAction([this] { RunSmtpTest(cdsData, *frmTestLogg); });
}
