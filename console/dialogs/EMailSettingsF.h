// The e-mail settings dialog "E-postinställningar": the installation-wide settings of group "epost"
// (sender, return address, interval, separate mailboxes, the SMTP and the incoming server, and through
// the template editor the mail templates). It loads the installation's settings when it is shown, can
// import those of a company database, tests the servers with a protocol log, and saves on OK.
#pragma once

#include "EMailSettingsData.h"

#include <QDialog>

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QWidget;
class TDefaultsDataSet;
class TTestLogForm;
class TdmData;

class TEMailSettings : public QDialog {
    Q_OBJECT
public:
    TEMailSettings(QWidget* parent, TdmData* dmData);

    // The working copy of the settings, and whether it holds values not yet saved.
    const TEMailSettingsRecord& Record() const { return cdsData; }
    bool IsChanged() const { return isChanged; }

    // Fills the record from a settings table (the installation's or a company's) and the editors from
    // the record; nothing counts as changed afterwards. A setting that cannot be read stays empty and is
    // not saved unless a new value is typed into it (ReportUnloaded names it).
    void LoadSettings(TDefaultsDataSet* dataSet);
    // The settings that the last load could not read.
    const std::set<std::string>& Unloaded() const { return unloaded_; }

    // The actions; each reports its failure to the central exception handler and leaves the dialog open.
    void aOkExecute();       // saves all settings in the installation database and closes
    void cxButton1Click();   // "&Importera...": the settings of a company database
    void bMeddelandeClick(); // "&Meddelande": the template editor
    void aPopTestExecute();  // the incoming server's connection test
    void aSMTPTestExecute(); // the SMTP server's connection test
    void reject() override;  // "&Avbryt" and closing: nothing is saved

    TdmData* dmData;
    TTestLogForm* frmTestLogg = nullptr;

    QAction* aOk = nullptr;
    QAction* aAvbryt = nullptr;
    QAction* aPopTest = nullptr;
    QAction* aSMTPTest = nullptr;
    QPushButton* bImportera = nullptr;
    QPushButton* bMeddelande = nullptr;

    QLineEdit* eEpostNamn = nullptr;
    QLineEdit* eEpostAdress = nullptr;
    QLineEdit* eReturer = nullptr;
    QSpinBox* eIntervall = nullptr;
    QCheckBox* cbSeparata = nullptr;

    QLineEdit* eSMTPServer = nullptr;
    QCheckBox* cbSMTPAut = nullptr;
    QLineEdit* eSMTPUser = nullptr;
    QLineEdit* eSMTPPassword = nullptr;
    QSpinBox* eSmtpPort = nullptr;
    QCheckBox* cbSmtpSSL = nullptr;
    QComboBox* cbSmtpTLS = nullptr;

    QRadioButton* rbPOP3 = nullptr;
    QRadioButton* rbIMAP4 = nullptr;
    QLineEdit* ePopServer = nullptr;
    QLineEdit* ePopUser = nullptr;
    QLineEdit* ePopPassword = nullptr;
    QSpinBox* ePopPort = nullptr;
    QCheckBox* cbPopSSL = nullptr;
    QComboBox* cbPopTLS = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* BuildSettings();
    QWidget* BuildSmtp();
    QWidget* BuildIncoming();
    QLineEdit* TextEditor(QWidget* parent, const char* name, std::string TEMailSettingsRecord::*field,
                          size_t width, bool password = false);
    QSpinBox* SpinEditor(QWidget* parent, const char* name, int TEMailSettingsRecord::*field, int min,
                         int max);
    QCheckBox* CheckEditor(QWidget* parent, const char* name, const QString& text,
                           bool TEMailSettingsRecord::*field);
    QComboBox* TlsEditor(QWidget* parent, const char* name, int TEMailSettingsRecord::*field);
    void FillEditors();
    // Every write into the record: marks it changed and derives the actions' state.
    void Changed();
    // A value typed into the field of the key.
    void Edited(const char* key);
    // Raises EmyException naming the settings that the last load could not read, with the reason.
    void ReportUnloaded();
    void UpdateActions();
    void RunAction(const std::function<void()>& action);

    TEMailSettingsRecord cdsData;
    bool isChanged = false;
    bool filling_ = false;
    bool shown_ = false;
    bool running_ = false; // an action (a connection test) is under way
    std::vector<std::function<void()>> fillers_;
    std::set<std::string> unloaded_;
    std::vector<TEMailSettingFailure> loadFailures_;
};
