/*
 * Edits a copy of the company list's current row (row_), together with its index in the list. The
 * check box and the two address editors write into that copy through their signals. Each change
 * marks the dialog as editing, which enables OK. OK runs Store under RunGuarded. Store checks that
 * the row still exists and that the address is not taken, creates a mail GUID in the company
 * database when needed, and updates the companies table in its own transaction. Only after that
 * commit is the copy written back into the list and the dialog closed. A thrown failure leaves the
 * dialog open and the edit in place.
 */
#include "CompanySettingsF.h"

#include "DialogSupport.h"
#include "engine/DataModule.h"
#include "support/CodePage.h"
#include "support/brFunc.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QValidator>

namespace {
// Used as the editors' maximum length, so no more characters can be typed than the table holds.
constexpr int kAddressWidth = 100; // EPOSTADRESS and EPOSTREMINDER of table companies
// The editors' labels; a text the table cannot hold is refused with the label's name.
constexpr const char* kAddressLabel = "Adress:";
constexpr const char* kReminderLabel = "Returadress:";

// How a refusal names the field of the label.
std::string FieldRefusal(const char* label) {
    std::string name = label;
    // The label's trailing colon is dropped: "Adress:" gives Fältet "Adress" kan inte sparas.
    if (name.ends_with(':'))
        name.pop_back();
    return "Fältet \"" + name + "\" kan inte sparas";
}

QLabel* BoldLabel(QWidget* parent, const std::string& text, const char* name) {
    auto* label = new QLabel(QStr(text), parent);
    label->setObjectName(name);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    // The labels cannot be edited, but their text, such as a GUID, can be selected and copied.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Turns what is typed into lower case.
class TLowerCaseValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        // The input is rewritten in place and always accepted, so typed or pasted text is lowered
        // and never refused.
        input = input.toLower();
        return Acceptable;
    }
};

QLineEdit* AddressEditor(QWidget* parent, const std::string& text, const char* name) {
    auto* edit = new QLineEdit(QStr(text), parent);
    edit->setObjectName(name);
    edit->setMaxLength(kAddressWidth);
    edit->setValidator(new TLowerCaseValidator(edit));
    return edit;
}

} // namespace

TCompanySettingsForm::TCompanySettingsForm(QWidget* parent, TdmData* dm) : QDialog(parent), dmData(dm) {
    setObjectName("TCompanySettingsForm");
    setWindowTitle("Företagsinställningar");
    resize(477, 258);
    // Snapshot of the row and its position. Store checks that the list still has this company at
    // index_ before writing.
    index_ = dmData->cdsCompanies.RecNo();
    row_ = dmData->cdsCompanies.Current();

    auto* company = new QGroupBox("Företag", this);
    auto* companyForm = new QFormLayout(company);
    lName = BoldLabel(company, row_.NAME, "lName");
    lGuid = BoldLabel(company, row_.GUID, "lGuid");
    lDatabas = BoldLabel(company, row_.DATABAS, "lDatabas");
    companyForm->addRow("Namn:", lName);
    companyForm->addRow("GUID:", lGuid);
    companyForm->addRow("Databas:", lDatabas);

    auto* mail = new QGroupBox("E-post", this);
    auto* mailForm = new QFormLayout(mail);
    cbUseSyncServer = new QCheckBox(mail);
    cbUseSyncServer->setObjectName("cbUseSyncServer");
    // The box is checked only when the stored value matches "J". Any other value leaves it
    // unchecked.
    cbUseSyncServer->setChecked(SameTextAscii(row_.EPOSTDEDOVIVOZI, "J"));
    lEpostGuid = BoldLabel(mail, row_.EPOSTGUID, "lEpostGuid");
    eEpostAdress = AddressEditor(mail, row_.EPOSTADRESS, "eEpostAdress");
    eEpostReminder = AddressEditor(mail, row_.EPOSTREMINDER, "eEpostReminder");
    mailForm->addRow("Använd Dedovivozi:", cbUseSyncServer);
    mailForm->addRow("GUID:", lEpostGuid);
    mailForm->addRow(kAddressLabel, eEpostAdress);
    mailForm->addRow(kReminderLabel, eEpostReminder);

    // The check box writes its value at once; the editors as they are typed in.
    connect(cbUseSyncServer, &QCheckBox::toggled, this, [this](bool on) {
        // The copy always holds "J" or "N" after a toggle.
        row_.EPOSTDEDOVIVOZI.assign(1, on ? 'J' : 'N');
        Edited();
    });
    // One lambda serves both editors, each writing through its own pointer to a member of
    // TCompanyRow.
    for (auto [edit, field] : {std::pair{eEpostAdress, &TCompanyRow::EPOSTADRESS},
                               std::pair{eEpostReminder, &TCompanyRow::EPOSTREMINDER}})
        connect(edit, &QLineEdit::textChanged, this, [this, field](const QString& text) {
            // textChanged fires on any change of the text, so the comparison marks the dialog as
            // edited only when the copy really differs.
            if (StdStr(text) != row_.*field) {
                row_.*field = StdStr(text);
                Edited();
            }
        });

    aOk = new QAction("&Ok", this);
    aOk->setObjectName("aOk");
    connect(aOk, &QAction::triggered, this, &TCompanySettingsForm::aOkExecute);
    aClose = new QAction("&Avbryt", this);
    aClose->setObjectName("aClose");
    connect(aClose, &QAction::triggered, this, &TCompanySettingsForm::reject);
    // The push buttons follow the actions, so OK is enabled exactly when aOk is.
    auto* buttons = OkCancelButtons(this, aOk, aClose);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(company);
    layout->addWidget(mail);
    layout->addWidget(buttons);

    new TEnterMovesFocus(this);
    // editing_ is still false here, so OK starts disabled until something changes.
    aOkUpdate();
}

void TCompanySettingsForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FocusIfPossible(cbUseSyncServer);
}

void TCompanySettingsForm::Edited() {
    editing_ = true;
    aOkUpdate();
}

void TCompanySettingsForm::aOkUpdate() {
    aOk->setEnabled(editing_);
}

void TCompanySettingsForm::aOkExecute() {
    // With nothing changed, OK does nothing and the dialog stays open.
    if (!editing_)
        return;
    // Store's exceptions go to the central handler. QDialog::accept is reached only at Store's
    // end, so a failure keeps the dialog open.
    RunGuarded([this] { Store(); });
}

void TCompanySettingsForm::Store() {
    auto& rows = dmData->cdsCompanies.Rows();
    // The list may have changed while the dialog was open. An index past its end, or another GUID
    // at the index, means this company is gone.
    if (index_ >= rows.size() || !SameTextLatin(rows[index_].GUID, row_.GUID))
        throw EmyException("Företaget " + row_.NAME + " finns inte längre i företagslistan");

    // The receiving address: the first company in the list's order that has it, as stored, must be this one.
    if (!IsBlank(row_.EPOSTADRESS)) {
        // Only the first row holding the address in list order decides. If it is this company, the
        // loop stops and later duplicates are not looked at. With rows A(x) and B(x), editing B
        // with x is refused and editing A with x passes. A refusal is a message, not an exception,
        // and the dialog stays open.
        for (const TCompanyRow& other : rows) {
            if (!SameTextLatin(other.EPOSTADRESS, row_.EPOSTADRESS))
                continue;
            if (!SameTextLatin(other.GUID, row_.GUID)) {
                DialogPrompts().Error(
                    QString("E-postadressen är redan angiven för företaget %1!").arg(QStr(other.NAME)));
                return;
            }
            break;
        }
    }

    // A served company without a mail GUID gets one; the company database holds it, committed, before the
    // company row is stored.
    if (IsBlank(row_.EPOSTGUID) && SameTextAscii(row_.EPOSTDEDOVIVOZI, "J")) {
        // Selects the company's database by GUID. CompanySelected confirms this before anything is
        // written there.
        dmData->OpenCompany(row_.GUID, "");
        if (!dmData->CompanySelected())
            throw EmyException("Företagets databas kunde inte väljas");
        // The row stays under edit until it is stored.
        EditIfBrowsing(*this);
        const std::string guid = NewGuidText();
        // The GUID is stored as setting "companyguid" of group "epost" in the company database.
        dmData->CDefault.SaveDefault(" ", "epost", "companyguid", guid);
        // Committed before the companies table is updated. If that update fails, row_ already
        // holds the GUID, so a second OK reuses it instead of creating another.
        dmData->Commit();
        row_.EPOSTGUID = guid;
        lEpostGuid->setText(QStr(guid));
    }

    {
        // The companies table is written in a transaction of its own on the Licenser database,
        // apart from the company database's commit above.
        fb::Transaction tr(dmData->Licenser());
        fb::Statement st(tr, "UPDATE companies SET EPOSTDEDOVIVOZI = ?, EPOSTGUID = ?, EPOSTADRESS = ?, "
                             "EPOSTREMINDER = ? WHERE GUID = ?");
        st.SetText(0, row_.EPOSTDEDOVIVOZI);
        st.SetText(1, row_.EPOSTGUID);
        // The third argument is the refusal raised when the text cannot be stored, naming the
        // field by its label.
        st.SetText(2, row_.EPOSTADRESS, FieldRefusal(kAddressLabel));
        st.SetText(3, row_.EPOSTREMINDER, FieldRefusal(kReminderLabel));
        st.SetText(4, row_.GUID);
        st.Execute();
        // Exactly one row must match the GUID. Zero means the company was removed from the table.
        if (st.RowsAffected() != 1)
            throw EmyException("Företaget " + row_.NAME + " kunde inte uppdateras i företagslistan");
        st.Close();
        tr.Commit();
    }
    // The list's row is replaced by the copy only after the commit, with Modified cleared.
    row_.Modified = false;
    rows[index_] = row_;
    // Makes the edited company the list's current record.
    dmData->cdsCompanies.SetRecNo(index_);
    editing_ = false;
    aOkUpdate();
    QDialog::accept();
}

void TCompanySettingsForm::reject() {
    // Clears the edit state, so IsEditing and State report browsing after a cancel.
    editing_ = false;
    QDialog::reject();
}
