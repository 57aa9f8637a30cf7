// Torvane's main window: the company list, the embedded log console, the local worker and the Kelmora
// service, the settings dialogs and the offer of a newer build. The database administrator login runs once
// the window is on the screen; no data is shown before it succeeded.
#pragma once

#include "FunkVCL.h"
#include "engine/worker/WorkerCycle.h"

#include <QAbstractTableModel>
#include <QMainWindow>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QHeaderView;
class QLabel;
class QMenu;
class QTableView;
class QToolButton;
class QSortFilterProxyModel;
class TCompanyList;
class TConsoleExceptionHandler;
class TConsoleForm;
class TEMailThread;
class TWorkerLock;
class TbrHttpTh;
class TdmData;
class TMainForm;

// The company list as the grid shows it: "Namn", "Server" (a check box: "J" checked, "N" unchecked),
// "Mottagningsadress", "Returadress". Read-only.
class TCompanyModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TCompanyModel(TCompanyList& list, QObject* parent = nullptr);
    enum Column { colName, colServer, colAddress, colReminder, colCount };

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // After the list was read afresh.
    void Reload();

private:
    TCompanyList& list_;
};

// What the window works with; DefaultMainFormOptions() gives the program's own.
struct TMainFormOptions {
    std::shared_ptr<TServiceManager> Service;
    TServiceWait ServiceWait;
    // The cycles of a worker run inside the console.
    TCycleFactory CycleFactory;
    // The administrator login; true when it succeeded.
    std::function<bool(TMainForm& form)> Login;
    // The settings dialogs, shown modally with the window's data module; an empty one leaves its action
    // disabled.
    std::function<void(TMainForm& form)> EMailSettings;
    std::function<void(TMainForm& form)> CompanySettings;
    // Port of the log console.
    int LogPort = 0;
    // The lock that keeps one worker per installation (blank: WorkerLockPath()).
    std::filesystem::path WorkerLockFile;
    // Where the version check asks (blank: no check) and where the updater is looked for.
    TUpdaterSettings Updater;
};
TMainFormOptions DefaultMainFormOptions();

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(TMainFormOptions options = DefaultMainFormOptions(), QWidget* parent = nullptr);
    ~TMainForm() override;

    std::unique_ptr<TdmData> dmData;
    std::unique_ptr<TEMailThread> AEmailThread;
    TConsoleForm* frmConsole = nullptr;
    TConsoleExceptionHandler* ExceptionHandler = nullptr;

    QTableView* cxgCompanies = nullptr;
    QHeaderView* cxgBands = nullptr; // "Företag" and "E-post" over the columns
    TCompanyModel* companyModel = nullptr;
    QSortFilterProxyModel* companySort = nullptr;
    QCheckBox* cbDetaljeradLogg = nullptr;
    QToolButton* blbStart = nullptr;
    QToolButton* blbSettings = nullptr;
    QMenu* bpmStart = nullptr;
    QMenu* bpmSettings = nullptr;
    QLabel* sbDataFolder = nullptr;
    QLabel* sbServiceLight = nullptr;
    QLabel* sbImage = nullptr;
    QLabel* sbVersion = nullptr;

    QAction* aStarta = nullptr;
    QAction* aStartLokal = nullptr;
    QAction* aStartService = nullptr;
    QAction* aStop = nullptr;
    QAction* aUppdatera = nullptr;
    QAction* aCompanySettings = nullptr;
    QAction* aEMailSettings = nullptr;
    QAction* aDetaljeradLog = nullptr;
    QAction* aNyVersion = nullptr; // the button "Ny &version", hidden until a newer build is offered
    QAction* aAvsluta = nullptr;

    // The build that "Ny &version" offers (0 while none).
    int NyVersionBuild() const { return nyVersionBuild_; }
    // The console's own build number.
    int OwnBuild() const { return ownBuild_; }
    bool ServiceLightOn() const { return serviceLight_; }
    // True once the login succeeded.
    bool LoggedIn() const { return loggedIn_; }
    // True once the program is to end (a failure's "&Avsluta", a quit signal): open dialogs are closed, then
    // the window; nothing more starts.
    bool Ending() const { return ending_; }
    void EndProgram();

    // Sets every action's enabled state from the window's state.
    void UpdateActions();

    // The action handlers; a failure goes to the central exception handler.
    void aStartLokalExecute();
    void aStartServiceExecute();
    void aStopExecute();
    void aUppdateraExecute();
    void aCompanySettingsExecute();
    void aEMailSettingsExecute();
    void aDetaljeradLogExecute();
    void blbNyVersionClick();
    void cxgCompaniesDblClick(const QModelIndex& index);

    // Runs once the window is on the screen: the login, then the company list, the service state and the
    // data folder; a cancelled login closes the window.
    void StartAfterShow();
    void RefreshServiceState();

public slots:
    // The version check found a newer build.
    void ShowNewVersion(int build);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildActions();
    void BuildWindow();
    void FocusFirstCompany();
    void SyncCurrentCompany();
    // Shows the company list as a dialog left it: its rows and its current row.
    void FollowCompanyList();
    struct TFollowCompanyList {
        TMainForm* form;
        ~TFollowCompanyList() { form->FollowCompanyList(); }
    };
    void Guarded(const std::function<void()>& action);

    TMainFormOptions options_;
    // Held while the local worker runs.
    std::unique_ptr<TWorkerLock> workerLock_;
    QPointer<TbrHttpTh> versionCheck_;
    int ownBuild_ = 0;
    int nyVersionBuild_ = 0;
    bool serviceLight_ = false;
    bool shown_ = false;
    bool loggedIn_ = false;
    bool ending_ = false;
};
