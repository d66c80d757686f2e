/*
 * Builds the form for a new project and drives the creation from it. The choices live in a few
 * fields; handlers change them and then call render(), which copies them to the widgets. Creation
 * runs as a coroutine that may outlive the dialog, so it copies its inputs, awaits the project,
 * and checks both the guarded pointer and _closed before it goes on. Success closes the dialog
 * before the project is opened and scanned; failure keeps it open with the error shown and Create
 * available again.
 */
#include "widgets/projects/new_project_dialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/projects_provider.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/dialog_chrome.h"
#include "widgets/common/ui.h"
#include "widgets/projects/recovery_goal_chooser.h"
#include "workflows/scan_starter.h"

NewProjectDialog::NewProjectDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("newProjectDialog"));
    dialog_chrome::adopt(this);
    setWindowTitle(QStringLiteral("New Project"));
    setAccessibleName(QStringLiteral("New Project"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(500);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(16);
    column->addLayout(buildHeader());

    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Its fields take the focus; the area itself shows none, so Tab passes it by.
    _scroll->setFocusPolicy(Qt::NoFocus);
    // The field widget is built without a parent; setWidget() makes the scroll area its owner.
    _scroll->setWidget(buildFields());
    column->addWidget(_scroll, 1);
    column->addLayout(buildFooter());

    // Both calls need widgets that share a window, so they come after the header is built and the
    // fields have been put into the scroll area.
    setTabOrder(_close, _name);
    setTabOrder(_name, _browse);
    // Must stay last: render() uses widget pointers that have no value until the four builders
    // above have run.
    render();
}

QHBoxLayout* NewProjectDialog::buildHeader() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    header->addWidget(ui::iconLabel(IconKind::add, theme.accent(), 24, this));
    auto* title = ui::label(QStringLiteral("New Project"), ui::TextStyle::title, QString(), this);
    header->addWidget(title, 1);
    _close = new QPushButton(this);
    _close->setObjectName(QStringLiteral("newProjectClose"));
    _close->setProperty("variant", QStringLiteral("text"));
    _close->setIcon(icons::icon(IconKind::close, theme.scheme().onSurfaceVariant, 20));
    _close->setAccessibleName(m.commonClose());
    _close->setToolTip(m.commonClose());
    // Push buttons in a QDialog are auto-default and would take Enter while focused. With that off
    // here and on Browse and Cancel, Enter goes to Create, the default button.
    _close->setAutoDefault(false);
    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(_close);
    return header;
}

// The name, the image file, the goal and the error, in the scrolled middle of the dialog.
QWidget* NewProjectDialog::buildFields() {
    const AppLocalizations& m = AppLocalizations::of();
    auto* middle = new QWidget();
    middle->setObjectName(QStringLiteral("scrollContent"));
    auto* fields = new QVBoxLayout(middle);
    fields->setContentsMargins(0, 0, 4, 0);
    fields->setSpacing(8);

    auto* nameLabel = ui::label(QStringLiteral("Project Name"), ui::TextStyle::bodyStrong, QString(), middle);
    fields->addWidget(nameLabel);
    _name = new QLineEdit(middle);
    _name->setObjectName(QStringLiteral("projectNameField"));
    _name->setPlaceholderText(m.sidebarEnterProjectName());
    _name->setAccessibleName(QStringLiteral("Project Name"));
    nameLabel->setBuddy(_name);
    // Typing can make the name empty or non-empty, and Create's enabled state depends on that.
    connect(_name, &QLineEdit::textChanged, this, [this] { render(); });
    fields->addWidget(_name);
    fields->addSpacing(8);

    auto* fileLabel =
        ui::label(QStringLiteral("Disk Image File"), ui::TextStyle::bodyStrong, QString(), middle);
    fields->addWidget(fileLabel);
    fields->addWidget(buildFileBox(middle));
    // The buddy can be set only now, because buildFileBox() is what assigns _browse.
    fileLabel->setBuddy(_browse);
    fields->addWidget(ui::label(QStringLiteral("Select a raw disk image file (.img, .raw, .dd, .dmg)"),
                                ui::TextStyle::small, QStringLiteral("secondary"), middle));
    fields->addSpacing(8);

    // The chooser checks its first goal while it is being constructed but does not report it,
    // since that goal already equals its selection. This matters: the callback calls render(),
    // which needs _goals and the error row, and neither is assigned yet.
    _goals = new RecoveryGoalChooser(
        _scanIntent,
        [this](const QString& goal) {
            _scanIntent = goal;
            render();
        },
        middle);
    fields->addWidget(_goals);
    fields->addWidget(buildErrorRow(middle));
    fields->addStretch(1);
    return middle;
}

QWidget* NewProjectDialog::buildFileBox(QWidget* middle) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* fileBox = new QFrame(middle);
    fileBox->setProperty("tint", QStringLiteral("muted"));
    auto* fileRow = new QHBoxLayout(fileBox);
    fileRow->setContentsMargins(12, 8, 8, 8);
    fileRow->setSpacing(8);
    _fileIcon = ui::iconLabel(IconKind::document, AppTheme::current().accent(), 18, fileBox);
    fileRow->addWidget(_fileIcon);
    _fileName = ui::label(QStringLiteral("No file selected"), ui::TextStyle::body, QString(), fileBox);
    _fileName->setObjectName(QStringLiteral("imageFileName"));
    _fileName->setMinimumWidth(0);
    // With an ignored size hint and no minimum width, a long file name cannot push Browse out of
    // the fixed-width dialog; render() elides the text to the width the label gets.
    _fileName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fileRow->addWidget(_fileName, 1);
    _browse = ui::button(m.commonBrowse(), QStringLiteral("outlined"), fileBox);
    _browse->setObjectName(QStringLiteral("browseImage"));
    _browse->setAccessibleName(m.commonBrowse() + QStringLiteral(" ") + QStringLiteral("Disk Image File"));
    _browse->setAutoDefault(false);
    connect(_browse, &QPushButton::clicked, this, [this] { _selectImageFile(); });
    fileRow->addWidget(_browse);
    return fileBox;
}

// Builds the row once, with empty text; render() shows it only while _error holds a message, so it
// takes no room otherwise.
QWidget* NewProjectDialog::buildErrorRow(QWidget* middle) {
    _errorRow = new QWidget(middle);
    auto* errorLayout = new QHBoxLayout(_errorRow);
    errorLayout->setContentsMargins(0, 8, 0, 0);
    errorLayout->setSpacing(8);
    errorLayout->addWidget(
        ui::iconLabel(IconKind::warning, AppTheme::current().scheme().error, 18, _errorRow), 0, Qt::AlignTop);
    _errorText = ui::label(QString(), ui::TextStyle::small, QStringLiteral("error"), _errorRow);
    _errorText->setObjectName(QStringLiteral("newProjectError"));
    _errorText->setWordWrap(true);
    errorLayout->addWidget(_errorText, 1);
    return _errorRow;
}

// Cancel, and Create with the spinner it shows while the project is made.
QHBoxLayout* NewProjectDialog::buildFooter() {
    const AppLocalizations& m = AppLocalizations::of();
    auto* footer = new QHBoxLayout();
    footer->setSpacing(12);
    _cancel = ui::button(m.commonCancel(), QStringLiteral("outlined"), this);
    _cancel->setObjectName(QStringLiteral("newProjectCancel"));
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(_cancel);
    _create = ui::button(m.sidebarCreateAndScan(), QStringLiteral("filled"), this);
    _create->setObjectName(QStringLiteral("createAndScan"));
    _create->setDefault(true);
    // The spinner sits in a layout inside the button itself, held at the left edge by the stretch
    // after it, while the button goes on painting its own text.
    auto* createLayout = new QHBoxLayout(_create);
    createLayout->setContentsMargins(16, 0, 0, 0);
    _busy = new CircularSpinner(16, _create);
    _busy->setColor(Qt::white);
    createLayout->addWidget(_busy, 0, Qt::AlignVCenter);
    createLayout->addStretch(1);
    connect(_create, &QPushButton::clicked, this, [this] { _createProjectAndScan(); });
    footer->addWidget(_create, 1);
    return footer;
}

// The returned dialog deletes itself on closing, so a caller that keeps the pointer for longer
// needs a QPointer. The parent is the context's top-level window, which fitHeight() measures; with
// a null context there is no parent and no height limit.
NewProjectDialog* NewProjectDialog::show(QWidget* context) {
    auto* dialog = new NewProjectDialog(context ? context->window() : nullptr);
    dialog->open();
    dialog->_name->setFocus();
    return dialog;
}

// Also false while a creation is running, which is what keeps a second click from making a second
// project.
bool NewProjectDialog::_canCreate() const { return !_name->text().isEmpty() && _imagePath && !_isCreating; }

// Derives every changing part of the form from the fields, so it can be called at any time after
// construction and as often as needed. Setting the goal here does not loop back: the chooser
// stores the intent before it checks the chip and therefore reports nothing.
void NewProjectDialog::render() {
    const AppLocalizations& m = AppLocalizations::of();
    _fileIcon->setVisible(_imagePath.has_value());
    if (_imagePath) {
        // The label may still be very narrow before it is laid out, so at least 80 pixels are
        // assumed: a width of 30 elides to 80, a width of 300 to 300.
        ui::setElidedText(_fileName, QFileInfo(*_imagePath).fileName(), std::max(80, _fileName->width()),
                          Qt::ElideMiddle);
    } else {
        _fileName->setText(QStringLiteral("No file selected"));
        _fileName->setToolTip(QString());
        _fileName->setAccessibleName(_fileName->text());
    }
    _goals->setSelectedIntent(_scanIntent);
    _errorRow->setVisible(_error.has_value());
    if (_error) _errorText->setText(*_error);
    _busy->setVisible(_isCreating);
    const QColor onFilled(Qt::white);
    if (_isCreating) {
        _create->setText(ui::buttonText(m.sidebarCreating()));
        // The icon is removed while creating, as the spinner inside the button takes its place.
        _create->setIcon(QIcon());
    } else {
        _create->setText(ui::buttonText(m.sidebarCreateAndScan()));
        _create->setIcon(icons::icon(IconKind::play, onFilled, 18));
    }
    _create->setAccessibleName(_isCreating ? m.sidebarCreating() : m.sidebarCreateAndScan());
    _create->setEnabled(_canCreate());
}

void NewProjectDialog::_selectImageFile() {
    // One picker at a time. The guarded pointer turns null once the closed picker has been
    // deleted, and the next click can then open a new one.
    if (_fileDialog) return;
    const QString start = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    auto* picker = new QFileDialog(this, QStringLiteral("Select Disk Image File"), start);
    picker->setObjectName(QStringLiteral("diskImageFileDialog"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFileMode(QFileDialog::ExistingFile);
    picker->setNameFilters({QStringLiteral("Disk images (*.img *.raw *.dd *.dmg *.iso)")});
    // Emitted only when a file is accepted, so cancelling the picker leaves an earlier choice as
    // it was.
    connect(picker, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (!path.isEmpty()) _takeImageFile(path);
    });
    _fileDialog = picker;
    picker->open();
}

void NewProjectDialog::_takeImageFile(const QString& path) {
    _imagePath = path;
    // A name already typed is kept. Otherwise completeBaseName() cuts at the last dot:
    // "card.backup.img" gives "card.backup". Signals are blocked so that setText() does not call
    // render() through textChanged; the call at the end covers both changes.
    if (_name->text().isEmpty()) {
        const QSignalBlocker quiet(_name);
        _name->setText(QFileInfo(path).completeBaseName());
    }
    render();
}

void NewProjectDialog::_createProjectAndScan() {
    if (!_imagePath || !_canCreate()) return;
    // The guarded pointer is handed over because the dialog can be closed and deleted while the
    // coroutine is waiting.
    async::fireAndForget(_runCreation(QPointer<NewProjectDialog>(this)), QStringLiteral("Create project"));
}

// Static, with the dialog as a QPointer, so that no hidden this can dangle after the wait. Until
// the co_await the dialog is known to exist; after it, self has to be tested before each use.
QCoro::Task<void> NewProjectDialog::_runCreation(QPointer<NewProjectDialog> self) {
    if (!self || !self->_imagePath) co_return;
    // Set before the wait, so _canCreate() refuses further clicks from here on. An error from an
    // earlier try is cleared in the same pass.
    self->_isCreating = true;
    self->_error.reset();
    self->render();
    auto& container = state::ProviderScope::root();
    auto projects = state::notifierHandleOf(container, projectsProvider);
    auto appState = state::notifierHandleOf(container, appStateProvider);
    const AppLocalizations& messages = AppLocalizations::of();
    // Copies, because the name field and the goal stay editable during the wait; the project gets
    // the values that held when Create was pressed.
    const QString path = *self->_imagePath;
    const QString intent = self->_scanIntent;
    const QString name = self->_name->text();
    // A visit that began elsewhere while the project was being made wins over this one.
    const qint64 generation = appState->sessionGeneration();

    std::exception_ptr failure;
    try {
        const Project project =
            co_await projects->createScopedProject(intent, name, path, ProjectSource::image);
        // Closing the dialog does not stop a creation in progress; its result is just not opened.
        // Both tests are needed, since a closed dialog is deleted only later and self can still be
        // non-null for a while.
        if (!self || self->_closed) co_return;
        // accept() comes first, so the dialog is closed before the main view changes. The lines
        // after it use only locals, not self.
        self->accept();
        // For example, with 5 noted before the wait and 6 found now, the new project exists but is
        // neither opened nor scanned, and the user's current view stays.
        if (appState->sessionGeneration() != generation) co_return;
        appState->openProject(project);
        startProjectScan(project, messages);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // The message is shown only in a dialog that is still open. Resetting _isCreating makes Create
    // available again with the same inputs.
    if (!self || self->_closed) co_return;
    self->_error = async::describeException(failure);
    self->_isCreating = false;
    self->render();
}

// Accepting, rejecting and closing the window all end here, which makes it the one place to set
// _closed. That happens before the base call, so code run by the finished signals already sees it.
// An open file picker is closed too, so it cannot outlast the form.
void NewProjectDialog::done(int result) {
    _closed = true;
    if (_fileDialog) _fileDialog->close();
    QDialog::done(result);
}

void NewProjectDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fitHeight();
}

void NewProjectDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Only the elided file name depends on the width, so without an image there is nothing to
    // redo.
    if (_imagePath) render();
}

// Caps the height at nine tenths of the parent's, so a parent 800 pixels high allows 720; beyond
// that the fields scroll while header and footer stay in view. Measured on showing, not when the
// parent is resized later.
void NewProjectDialog::fitHeight() {
    if (QWidget* window = parentWidget()) setMaximumHeight(static_cast<int>(window->height() * 0.9));
}
