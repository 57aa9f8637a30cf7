/*
 * Builds the console's main window: a sorted company grid with banded headers, a log console pane,
 * a toolbar of actions and a status bar with the service light. The constructor installs the
 * exception handler, starts the version check and the log server, and the first show queues
 * StartAfterShow, which logs in and loads the companies. Every action handler runs through
 * Guarded, which brings the grid back in line with the shared company list before a failure is
 * reported. SyncCurrentCompany keeps the list's RecNo on the grid's current row, and UpdateActions
 * derives each action's enabled state from the local worker, the service state and that row.
 */
#include "MainF.h"

#include "ConsoleF.h"
#include "ConsolePrompts.h"
#include "ExceptionHandler.h"
#include "HttpThread.h"
#include "ProgramCheck.h"
#include "QuitSignals.h"
#include "SYSDBALoginF.h"
#include "engine/CentralHandler.h"
#include "engine/DataModule.h"
#include "engine/incoming/HandlingState.h"
#include "engine/worker/CycleFactory.h"
#include "engine/worker/EmailThread.h"
#include "engine/worker/WorkerLock.h"
#include "support/brFunc.h"
#include "support/gui/Focus.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCollator>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

namespace {
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

// The hourglass cursor for as long as it lives.
struct TWaitCursor {
    TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// A service that is stopping still counts as running for the light and for the update; start
// pending, the pause states and ssUnknown do not.
bool CountsAsRunning(int state) {
    return state == ssStopPending || state == ssRunning;
}

// Company names in Swedish order.
class TCompanySort : public QSortFilterProxyModel {
public:
    // The Swedish collation puts å, ä and ö after z, so "Åkeri" sorts after "Zeta"; case is
    // ignored.
    explicit TCompanySort(QObject* parent) : QSortFilterProxyModel(parent) {
        collator_.setCaseSensitivity(Qt::CaseInsensitive);
    }

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
        return collator_.compare(left.data().toString(), right.data().toString()) < 0;
    }

private:
    QCollator collator_{QLocale(QLocale::Swedish, QLocale::Sweden)};
};
} // namespace

TCompanyModel::TCompanyModel(TCompanyList& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {}

// A flat table: the root has one row per list record, and no index has children.
int TCompanyModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(list_.RecordCount());
}

int TCompanyModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : colCount;
}

QVariant TCompanyModel::data(const QModelIndex& index, int role) const {
    // The row check guards against a view asking for a row the list no longer has.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const TCompanyRow& row = list_.Rows()[static_cast<size_t>(index.row())];
    switch (index.column()) {
    case colName:
        return role == Qt::DisplayRole ? QVariant(Q(row.NAME)) : QVariant();
    case colServer:
        // The server column is only a check box: "J" is checked and "N" unchecked, each without
        // regard to ASCII case; any other value, blank included, shows as partially checked.
        if (role == Qt::CheckStateRole)
            return SameTextAscii(row.EPOSTDEDOVIVOZI, "J")   ? Qt::Checked
                   : SameTextAscii(row.EPOSTDEDOVIVOZI, "N") ? Qt::Unchecked
                                                             : Qt::PartiallyChecked;
        return {};
    case colAddress:
        return role == Qt::DisplayRole ? QVariant(Q(row.EPOSTADRESS)) : QVariant();
    case colReminder:
        return role == Qt::DisplayRole ? QVariant(Q(row.EPOSTREMINDER)) : QVariant();
    }
    return {};
}

QVariant TCompanyModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The captions follow the column order of the switch above; a section outside 0 to colCount-1
    // gets no caption.
    static const char* const captions[] = {"Namn", "Server", "Mottagningsadress", "Returadress"};
    return section >= 0 && section < colCount ? QVariant(QString::fromUtf8(captions[section])) : QVariant();
}

// The list has already changed when this runs. The empty reset makes every view read all rows
// again and clears the grid's current row, which callers then set again.
void TCompanyModel::Reload() {
    beginResetModel();
    endResetModel();
}

TMainFormOptions DefaultMainFormOptions() {
    TMainFormOptions o;
    o.Service = DefaultServiceManager();
    o.CycleFactory = MakeCycleFactory();
    // The dialog works on the form's data module, so Login may only run once the constructor has
    // made it.
    o.Login = [](TMainForm& form) {
        TSYSDBALoginForm login(&form);
        login.dmData = form.dmData.get();
        return login.exec() == QDialog::Accepted;
    };
    // The settings dialogs come from the program block, which links them.
    o.LogPort = LogChannelPort();
    o.Updater = DefaultUpdaterSettings(VersionServerAddress());
    return o;
}

TMainForm::TMainForm(TMainFormOptions options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)) {
    // Options without a manager or a lock file get the defaults, so later code uses both without
    // checks.
    if (!options_.Service)
        options_.Service = DefaultServiceManager();
    if (options_.WorkerLockFile.empty())
        options_.WorkerLockFile = WorkerLockPath();
    ExceptionHandler = new TConsoleExceptionHandler([this] { EndProgram(); }, this);
    ExceptionHandler->Install();
    // A failure while the window is made is one the program cannot go on from.
    ExceptionHandler->SetStarting(true);
    // SIGTERM and SIGINT close the window as a normal quit does.
    TQuitSignals::Reclaim();
    connect(&TQuitSignals::Instance(), &TQuitSignals::Received, this, [this] { EndProgram(); });

    setWindowTitle(QStringLiteral("Torvane"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    resize(1052, 610);

    // The console's own build, and the version check in the background.
    ReadFileVersion(ProgramPath(), ownBuild_);
    // A blank server starts no thread and leaves versionCheck_ unset, so the destructor has
    // nothing to wait for.
    if (!IsBlank(options_.Updater.VersionServer)) {
        auto* check = new TbrHttpTh(Q(options_.Updater.VersionServer), ownBuild_);
        connect(check, &TbrHttpTh::ShowNewVersion, this, &TMainForm::ShowNewVersion);
        versionCheck_ = check;
        check->start();
    }

    // A damaged program file is reported as the program starts.
    if (const std::string damage = CheckProgramFile(ProgramPath()); !damage.empty())
        HandleCentralException(std::make_exception_ptr(EmyException(damage)));

    // A failure while the data module works out its data folder goes to the central handler. Its error
    // lines wait until the console listens, so that they reach its pane.
    dmData = std::make_unique<TdmData>(true);

    // The window places the actions, so they must exist first; BuildWindow also needs dmData for
    // the company model.
    BuildActions();
    BuildWindow();
    // A log server that fails to start is reported, and the window still opens.
    try {
        frmConsole->StartServer(options_.LogPort);
    } catch (...) {
        HandleCentralException(std::current_exception());
    }
    dmData->SendHeldStartLines();
    if (const std::string warning = VersionServerWarning(options_.Updater.VersionServer); !warning.empty())
        frmConsole->AddLine(false, Q(warning));
    // UpdateActions needs both the data module and the built window, so it comes last.
    ExceptionHandler->SetStarting(false);
    UpdateActions();
}

// ending_ is set before anything closes, so StartAfterShow, which may resume when a dialog's exec
// returns, closes instead of going on. Rejecting each visible modal dialog ends its exec loop
// before close() runs.
void TMainForm::EndProgram() {
    ending_ = true;
    // A dialog that is open (the login, a settings dialog) is closed first, then the window.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible() && dialog->isModal())
            dialog->reject();
    close();
}

// The version check is asked to stop and given up to five seconds. The local worker is reset
// before its lock, so the lock is held for the worker's whole life.
TMainForm::~TMainForm() {
    if (versionCheck_) {
        versionCheck_->requestInterruption();
        versionCheck_->wait(5000);
    }
    if (frmConsole)
        frmConsole->StopServer();
    if (AEmailThread) {
        AEmailThread->Terminate();
        AEmailThread.reset();
    }
    workerLock_.reset();
    // The company list's model reads the data module: it goes first (its view then shows no model).
    delete companyModel;
    companyModel = nullptr;
}

void TMainForm::BuildActions() {
    // Each handler is wrapped in Guarded, so a failure in it reaches the exception handler. A null
    // handler (aStarta) gives an action that only carries text and icon for the start button.
    auto action = [this](const char* text, void (TMainForm::*handler)()) {
        auto* a = new QAction(QString::fromUtf8(text), this);
        if (handler)
            connect(a, &QAction::triggered, this,
                    [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
        return a;
    };
    aStarta = action("Starta", nullptr);
    aStartLokal = action("&Lokalt", &TMainForm::aStartLokalExecute);
    aStartService = action("&Windows tjänst", &TMainForm::aStartServiceExecute);
    aStop = action("S&top", &TMainForm::aStopExecute);
    aUppdatera = action("&Uppdatera", &TMainForm::aUppdateraExecute);
    // A tool button shows an action's icon text, which drops the access key unless it is set.
    for (QAction* a : {aStop, aUppdatera})
        a->setIconText(a->text());
    aUppdatera->setShortcut(QKeySequence(Qt::Key_F5));
    aCompanySettings = action("&Företag", &TMainForm::aCompanySettingsExecute);
    aEMailSettings = action("&E-Post", &TMainForm::aEMailSettingsExecute);
    aDetaljeradLog = new QAction(QString::fromUtf8("Detaljerad loggning"), this);
    aDetaljeradLog->setCheckable(true);
    // The detail switch also goes through Guarded, whether it is set from the action or from the
    // check box below.
    connect(aDetaljeradLog, &QAction::toggled, this,
            [this] { Guarded([this] { aDetaljeradLogExecute(); }); });
    aNyVersion = action("Ny &version", &TMainForm::blbNyVersionClick);
    aNyVersion->setToolTip(QStringLiteral("Ny version"));
    // Hidden until the version check reports a newer build.
    aNyVersion->setVisible(false);
    aNyVersion->setIconText(aNyVersion->text());
    aAvsluta = new QAction(QStringLiteral("Avsluta"), this);
    aAvsluta->setToolTip(QStringLiteral("Avsluta"));
    // Avsluta closes the window directly, so closeEvent's worker shutdown applies to it.
    connect(aAvsluta, &QAction::triggered, this, &QWidget::close);
    // The images: the desktop theme's, else the style's own.
    const std::pair<QAction*, std::pair<const char*, QStyle::StandardPixmap>> images[] = {
        {aStarta, {"media-playback-start", QStyle::SP_MediaPlay}},
        {aStartLokal, {"computer", QStyle::SP_ComputerIcon}},
        {aStartService, {"network-server", QStyle::SP_DriveNetIcon}},
        {aStop, {"media-playback-stop", QStyle::SP_MediaStop}},
        {aUppdatera, {"view-refresh", QStyle::SP_BrowserReload}},
        {aCompanySettings, {"go-home", QStyle::SP_DirHomeIcon}},
        {aEMailSettings, {"mail-message", QStyle::SP_FileDialogContentsView}},
        {aNyVersion, {"system-software-update", QStyle::SP_ArrowDown}},
        {aAvsluta, {"application-exit", QStyle::SP_DialogCloseButton}},
    };
    for (const auto& [a, image] : images)
        a->setIcon(ThemeIcon(image.first, image.second));
    addAction(aUppdatera);
}

void TMainForm::BuildWindow() {
    auto* bar = new QToolBar(this);
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    addToolBar(Qt::TopToolBarArea, bar);

    bpmStart = new QMenu(this);
    bpmStart->addAction(aStartLokal);
    bpmStart->addAction(aStartService);
    // InstantPopup makes a click open the menu of the two ways to start; aStarta itself does
    // nothing.
    blbStart = new QToolButton(bar);
    blbStart->setDefaultAction(aStarta);
    blbStart->setMenu(bpmStart);
    blbStart->setPopupMode(QToolButton::InstantPopup);
    blbStart->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->addWidget(blbStart);
    bar->addAction(aStop);
    bar->addSeparator();
    bar->addAction(aUppdatera);
    bar->addSeparator();
    bpmSettings = new QMenu(this);
    bpmSettings->addAction(aCompanySettings);
    bpmSettings->addAction(aEMailSettings);
    blbSettings = new QToolButton(bar);
    blbSettings->setText(QString::fromUtf8("&Inställningar"));
    blbSettings->setIcon(ThemeIcon("preferences-system", QStyle::SP_FileDialogDetailedView));
    blbSettings->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    blbSettings->setToolTip(QString::fromUtf8("Inställningar"));
    blbSettings->setMenu(bpmSettings);
    blbSettings->setPopupMode(QToolButton::InstantPopup);
    bar->addWidget(blbSettings);
    // The separator before "Ny &version" goes with the button, so that no two stand side by side.
    QAction* nyVersionSeparator = bar->addSeparator();
    nyVersionSeparator->setVisible(false);
    connect(aNyVersion, &QAction::visibleChanged, nyVersionSeparator,
            [this, nyVersionSeparator] { nyVersionSeparator->setVisible(aNyVersion->isVisible()); });
    bar->addAction(aNyVersion);
    bar->addSeparator();
    bar->addAction(aAvsluta);

    // Left: the companies.
    companyModel = new TCompanyModel(dmData->cdsCompanies, this);
    companySort = new TCompanySort(this);
    companySort->setSourceModel(companyModel);
    cxgCompanies = new QTableView(this);
    cxgCompanies->setModel(companySort);
    cxgCompanies->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cxgCompanies->setSelectionBehavior(QAbstractItemView::SelectRows);
    cxgCompanies->setSelectionMode(QAbstractItemView::SingleSelection);
    cxgCompanies->setSortingEnabled(true);
    // The proxy does the sorting, by name ascending; the list keeps the order it was loaded in.
    cxgCompanies->sortByColumn(TCompanyModel::colName, Qt::AscendingOrder);
    cxgCompanies->verticalHeader()->hide();
    cxgCompanies->setColumnWidth(TCompanyModel::colName, 176);
    // 40 at the least; as wide as its caption needs.
    cxgCompanies->setColumnWidth(
        TCompanyModel::colServer,
        std::max(40, cxgCompanies->horizontalHeader()->sectionSizeHint(TCompanyModel::colServer)));
    cxgCompanies->setColumnWidth(TCompanyModel::colAddress, 123);
    cxgCompanies->setColumnWidth(TCompanyModel::colReminder, 122);
    // Moving the grid's current row moves the list's RecNo with it.
    connect(cxgCompanies->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { SyncCurrentCompany(); });
    connect(cxgCompanies, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { Guarded([this, index] { cxgCompaniesDblClick(index); }); });

    // Right: the detail switch above the log console.
    auto* pConsole = new QWidget(this);
    cbDetaljeradLogg = new QCheckBox(aDetaljeradLog->text(), pConsole);
    // The check box and the action mirror each other. setChecked with an unchanged value emits no
    // toggled signal, so the pair does not loop.
    connect(cbDetaljeradLogg, &QCheckBox::toggled, aDetaljeradLog, &QAction::setChecked);
    connect(aDetaljeradLog, &QAction::toggled, cbDetaljeradLogg, &QCheckBox::setChecked);
    connect(aDetaljeradLog, &QAction::changed, cbDetaljeradLogg,
            [this] { cbDetaljeradLogg->setEnabled(aDetaljeradLog->isEnabled()); });
    frmConsole = new TConsoleForm(pConsole);
    auto* consoleLayout = new QVBoxLayout(pConsole);
    consoleLayout->setContentsMargins(0, 0, 0, 0);
    consoleLayout->addWidget(cbDetaljeradLogg);
    consoleLayout->addWidget(frmConsole, 1);

    // The bands "Företag" (the name) and "E-post" (the other columns) over the grid's column headers.
    cxgBands = new QHeaderView(Qt::Horizontal, this);
    auto* bands = new QStandardItemModel(0, 2, cxgBands);
    bands->setHorizontalHeaderLabels({QString::fromUtf8("Företag"), QString::fromUtf8("E-post")});
    cxgBands->setModel(bands);
    cxgBands->setSectionResizeMode(QHeaderView::Fixed);
    cxgBands->setSectionsClickable(false);
    cxgBands->setFixedHeight(cxgCompanies->horizontalHeader()->sizeHint().height());
    // Keeps the bands in line with the grid's columns: band 0 takes the name column's width and
    // band 1 the sum of the others. With widths 176, 40, 123 and 122 the bands are 176 and 285,
    // and the offset follows horizontal scrolling.
    auto followColumns = [this] {
        const QHeaderView* columns = cxgCompanies->horizontalHeader();
        int mail = 0;
        for (int c = TCompanyModel::colServer; c < TCompanyModel::colCount; ++c)
            mail += columns->sectionSize(c);
        cxgBands->resizeSection(0, columns->sectionSize(TCompanyModel::colName));
        cxgBands->resizeSection(1, mail);
        cxgBands->setOffset(columns->offset());
    };
    connect(cxgCompanies->horizontalHeader(), &QHeaderView::sectionResized, this, followColumns);
    connect(cxgCompanies->horizontalScrollBar(), &QScrollBar::valueChanged, this, followColumns);
    followColumns();
    auto* pCompanies = new QWidget(this);
    auto* companiesLayout = new QVBoxLayout(pCompanies);
    companiesLayout->setContentsMargins(0, 0, 0, 0);
    companiesLayout->setSpacing(0);
    auto* bandRow = new QHBoxLayout;
    // The side margins equal the grid's frame width, so the bands start where the grid's columns
    // start.
    bandRow->setContentsMargins(cxgCompanies->frameWidth(), 0, cxgCompanies->frameWidth(), 0);
    bandRow->addWidget(cxgBands);
    companiesLayout->addLayout(bandRow);
    companiesLayout->addWidget(cxgCompanies, 1);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setHandleWidth(10);
    split->addWidget(pCompanies);
    split->addWidget(pConsole);
    split->setStretchFactor(1, 1);
    // The two sizes add up to the window's starting width of 1052; any extra width later goes to
    // the console pane.
    split->setSizes({537, 515});
    setCentralWidget(split);

    sbDataFolder = new QLabel(this);
    sbDataFolder->setMinimumWidth(200);
    sbServiceLight = new QLabel(this);
    sbServiceLight->setFixedWidth(20);
    sbServiceLight->setAlignment(Qt::AlignCenter);
    sbImage = new QLabel(this);
    sbImage->setFixedWidth(20);
    sbImage->setAlignment(Qt::AlignCenter);
    sbImage->setPixmap(ThemeIcon("mail-send-receive", QStyle::SP_DriveNetIcon).pixmap(16, 16));
    sbVersion = new QLabel(this);
    statusBar()->addWidget(sbDataFolder);
    statusBar()->addWidget(new QLabel(this), 1);
    statusBar()->addPermanentWidget(sbServiceLight);
    statusBar()->addPermanentWidget(sbImage);
    statusBar()->addPermanentWidget(sbVersion);
    // The light stays gray until RefreshServiceState finds the service running.
    sbServiceLight->setText(QString::fromUtf8("●"));
    sbServiceLight->setStyleSheet(QStringLiteral("color: gray"));

    new TEnterMovesFocus(this);
}

void TMainForm::Guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // The grid shows what the list holds after the failure, and the actions follow it.
        FollowCompanyList();
        ExceptionHandler->HandleException(failure);
    }
}

// Local start needs neither a local worker nor the service; service start needs only the service
// not running; Stop needs either. Company settings need the callback and cdsCompanies.Eof() false;
// SyncCurrentCompany puts RecNo at RecordCount when the grid has no current row. Detailed logging
// can change only while nothing runs.
void TMainForm::UpdateActions() {
    const bool worker = AEmailThread != nullptr;
    const bool service = dmData->ServiceIsRunning;
    aStarta->setEnabled(!worker && !service);
    aStartLokal->setEnabled(!worker && !service);
    aStartService->setEnabled(!service);
    aStop->setEnabled(worker || service);
    aUppdatera->setEnabled(true);
    aCompanySettings->setEnabled(static_cast<bool>(options_.CompanySettings) && !dmData->cdsCompanies.Eof());
    aEMailSettings->setEnabled(static_cast<bool>(options_.EMailSettings));
    aDetaljeradLog->setEnabled(!worker && !service);
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only the first show does the start work; every later show returns here.
    if (shown_)
        return;
    shown_ = true;
    const QString version = Q(GetFileVersionText(ProgramPath()));
    sbVersion->setText(version);
    sbVersion->setFixedWidth(sbVersion->fontMetrics().horizontalAdvance(version) + 10);
    // The login once the window is on the screen.
    QMetaObject::invokeMethod(this, &TMainForm::StartAfterShow, Qt::QueuedConnection);
}

// May run more than once: it queues itself again while the exception handler is busy. It checks
// ending_ on entry and again after the login, since EndProgram can reject the login dialog.
void TMainForm::StartAfterShow() {
    if (ending_) {
        close();
        return;
    }
    if (ExceptionHandler->Busy()) {
        // A failure of the start is shown first; the login follows when it has been answered.
        connect(ExceptionHandler, &TConsoleExceptionHandler::Idle, this, &TMainForm::StartAfterShow,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        return;
    }
    // A stored password that cannot be read does not keep the administrator out: the login stores a new one.
    if (!dmData->PasswordFailure.empty())
        ConsolePrompts().ErrorOk(Q(dmData->PasswordFailure + "\n\nLogga in, så sparas ett nytt lösenord."));
    // A missing login callback, a refused login or a quit during the login all close the window.
    if (!options_.Login || !options_.Login(*this) || ending_) {
        close();
        return;
    }
    // The database client library has started by now and set its own handlers of the quit signals.
    TQuitSignals::Reclaim();
    // A failure inside the guarded block is reported by Guarded, and UpdateActions still runs with
    // whatever was loaded.
    loggedIn_ = true;
    Guarded([this] {
        dmData->GetCompanies();
        companyModel->Reload();
        FocusFirstCompany();
        RefreshServiceState();
        sbDataFolder->setText(Q(dmData->GetDatabasPath()));
    });
    UpdateActions();
}

// Row 0 of the sorted view is the first company by name, not the first list record. On an empty
// list no row is set, and the list moves past its end.
void TMainForm::FocusFirstCompany() {
    if (companySort->rowCount() > 0)
        cxgCompanies->setCurrentIndex(companySort->index(0, 0));
    SyncCurrentCompany();
}

void TMainForm::SyncCurrentCompany() {
    // The grid shows proxy rows, so the index is mapped back: sorted row 0 may be list record 3,
    // and then SetRecNo(3) follows. Without a current row, RecNo becomes RecordCount, past the
    // last record.
    const QModelIndex current = companySort->mapToSource(cxgCompanies->currentIndex());
    TCompanyList& list = dmData->cdsCompanies;
    list.SetRecNo(current.isValid() ? static_cast<size_t>(current.row()) : list.RecordCount());
    UpdateActions();
}

void TMainForm::RefreshServiceState() {
    // The service is always looked up on this computer, by its own name.
    const int state = GetWinServiceState(*options_.Service, GetComputerNameText(), SyncServiceName);
    serviceLight_ = CountsAsRunning(state);
    dmData->ServiceIsRunning = serviceLight_;
    sbServiceLight->setStyleSheet(serviceLight_ ? QStringLiteral("color: #1aa31a")
                                                : QStringLiteral("color: gray"));
    UpdateActions();
}

// The lock is taken first, and the worker is started before either is stored. If Start throws,
// both locals are destroyed, the lock with them, and nothing is kept.
void TMainForm::aStartLokalExecute() {
    if (!aStartLokal->isEnabled())
        return;
    // Not beside another worker of the installation (the service, or another console's): the lock's
    // failure names it and nothing starts.
    auto lock = std::make_unique<TWorkerLock>(options_.WorkerLockFile);
    // The mark of the message being handled lies beside the lock, where this user may write.
    const std::filesystem::path stateFolder = options_.WorkerLockFile.parent_path();
    // Without write access to the lock's folder the worker gets an empty path.
    THandlingState::WorkerStarted(::access(stateFolder.c_str(), W_OK) == 0
                                      ? stateFolder / THandlingState::FileName
                                      : std::filesystem::path());
    frmConsole->ClearMessages();
    auto worker = std::make_unique<TEMailThread>(options_.CycleFactory);
    worker->DetaljeradLog = cbDetaljeradLogg->isChecked();
    worker->Start();
    AEmailThread = std::move(worker);
    workerLock_ = std::move(lock);
    UpdateActions();
}

void TMainForm::aStartServiceExecute() {
    if (!aStartService->isEnabled())
        return;
    TWaitCursor wait;
    // The wait cursor lasts through the start and the wait, up to the configured limit. False
    // covers a service that is not installed or not stopped, and one the manager refused or that
    // never reached running.
    if (!StartWinService(*options_.Service, GetComputerNameText(), SyncServiceName, options_.ServiceWait))
        throw Exception("Tjänsten startade inte!");
    RefreshServiceState();
}

void TMainForm::aStopExecute() {
    if (!aStop->isEnabled())
        return;
    TWaitCursor wait;
    // A local worker, if there is one, is what gets stopped; only otherwise the service.
    // StopWinService's answer is not checked, and RefreshServiceState shows where the service
    // ended.
    if (AEmailThread) {
        AEmailThread->Terminate();
        // Ends when the thread has ended.
        AEmailThread.reset();
        workerLock_.reset();
    } else {
        StopWinService(*options_.Service, GetComputerNameText(), SyncServiceName, options_.ServiceWait);
    }
    RefreshServiceState();
}

void TMainForm::aUppdateraExecute() {
    TWaitCursor wait;
    // The grid stays disabled during the reload; Enable's destructor turns it on again, also when
    // loading throws.
    cxgCompanies->setEnabled(false);
    struct Enable {
        QTableView* grid;
        ~Enable() { grid->setEnabled(true); }
    } enable{cxgCompanies};
    dmData->GetCompanies();
    companyModel->Reload();
    FocusFirstCompany();
}

void TMainForm::aCompanySettingsExecute() {
    // The enabled state is worked out again before the check, so it matches the list's current row
    // now.
    UpdateActions();
    if (!aCompanySettings->isEnabled())
        return;
    TFollowCompanyList follow{this};
    options_.CompanySettings(*this);
}

void TMainForm::aEMailSettingsExecute() {
    if (!aEMailSettings->isEnabled())
        return;
    TFollowCompanyList follow{this};
    options_.EMailSettings(*this);
}

void TMainForm::FollowCompanyList() {
    // The dialogs work on the shared company list: they store rows, and the import's company picker moves
    // the list to the chosen company, which the grid then shows as its current row.
    const size_t recNo = dmData->cdsCompanies.RecNo();
    companyModel->Reload();
    if (recNo < dmData->cdsCompanies.RecordCount())
        cxgCompanies->setCurrentIndex(
            companySort->mapFromSource(companyModel->index(static_cast<int>(recNo), 0)));
    SyncCurrentCompany();
}

void TMainForm::aDetaljeradLogExecute() {
    frmConsole->SetDetailVisible(aDetaljeradLog->isChecked());
}

void TMainForm::cxgCompaniesDblClick(const QModelIndex& index) {
    // Only a data cell opens the company's settings.
    if (!index.isValid())
        return;
    aCompanySettingsExecute();
}

void TMainForm::ShowNewVersion(int build) {
    // A second report replaces the build; the button simply stays visible.
    nyVersionBuild_ = build;
    aNyVersion->setVisible(true);
}

void TMainForm::blbNyVersionClick() {
    TServiceManager& service = *options_.Service;
    const std::string machine = GetComputerNameText();
    // A running or stopping service is asked to stop and is checked again afterwards. If it still
    // counts as running, an exception ends the update before the updater's question is asked.
    if (CountsAsRunning(GetWinServiceState(service, machine, SyncServiceName)))
        StopWinService(service, machine, SyncServiceName, options_.ServiceWait);
    if (CountsAsRunning(GetWinServiceState(service, machine, SyncServiceName)))
        throw EmyException(std::string("Kan inte stanna tjänsten ") + SyncServiceName);
    // True only when the updater started; a declined update leaves the console open.
    if (RunUpdater(nyVersionBuild_, options_.Updater))
        close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Closing waits with no limit, checking every 100 ms, until the worker reports it has ended;
    // only then is its lock released. The close is always accepted.
    if (AEmailThread) {
        AEmailThread->Terminate();
        while (!AEmailThread->isTerminated)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        AEmailThread.reset();
        workerLock_.reset();
    }
    event->accept();
}
