/*
 * Lets the user choose a mounted drive or a disk image and starts a live decrypt project from it.
 * A refresh loads the drives in a coroutine, stores either targets or an error, and rebuilds the
 * list from those fields; choosing a row rebuilds it as well. Both sources meet in _startWith(),
 * which closes the dialog and leaves the start to a coroutine that no longer needs it. Since waits
 * can outlast the dialog, each one is followed by a check of the guarded pointer and of _closed.
 */
#include "widgets/tesla/decrypt_drive_picker_dialog.h"

#include <QButtonGroup>
#include <QDebug>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "async/shared_future.h"
#include "services/native_bridge/native_errors.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/dialog_chrome.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/common/ui.h"
#include "widgets/drives/dialog_parts.h"
#include "widgets/drives/drive_access_dialogs.h"

using dialog_parts::wrappedLabel;

const state::Provider<std::function<QCoro::Task<std::optional<QString>>(QWidget*, QString)>>
    diskImagePickerProvider(
        QStringLiteral("diskImagePicker"),
        [](state::Ref&) -> std::function<QCoro::Task<std::optional<QString>>(QWidget*, QString)> {
            return [](QWidget* context, QString title) -> QCoro::Task<std::optional<QString>> {
                auto* picker = new QFileDialog(context ? context->window() : nullptr, title);
                picker->setObjectName(QStringLiteral("diskImagePicker"));
                // Deleting on close is what makes destroyed fire after a cancel; without it the
                // wait below would not end when the user cancels.
                picker->setAttribute(Qt::WA_DeleteOnClose);
                picker->setFileMode(QFileDialog::ExistingFile);
                picker->setNameFilter(QStringLiteral("*.img *.raw *.dd *.dmg *.iso"));
                async::Completer<std::optional<QString>> chosen;
                QObject::connect(picker, &QFileDialog::fileSelected, picker,
                                 [chosen](const QString& path) mutable { chosen.complete(path); });
                // Fires after every close, also after a choice, but by then fileSelected has
                // completed the future with the path. Only a picker closed without a choice gets
                // here first and yields none.
                QObject::connect(picker, &QObject::destroyed,
                                 [chosen]() mutable { chosen.complete(std::nullopt); });
                picker->open();
                co_return co_await chosen.future();
            };
        });

namespace {

// Runs after the dialog has closed; failures end in a debug line and a snack bar.
QCoro::Task<void> startProject(QPointer<SnackBarHost> snacks, const AppLocalizations* messages, QString label,
                               QString path, ProjectSource source) {
    std::exception_ptr failure;
    try {
        auto starting = startLiveDecryptProject(state::ProviderScope::root(), *messages, label, path, source);
        co_await starting;
    } catch (...) {
        // The exception is kept, so the log line and the snack bar are made from one text after
        // the handler.
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const QString error = errorText(failure);
    qDebug().noquote() << QStringLiteral("DecryptDrivePickerDialog: failed to start: ") + error;
    // The host may have been destroyed during the wait, in which case only the debug line remains.
    if (snacks)
        snacks->showMessage(messages->decryptDrivePickerStartFailed(error), SnackBarHost::kDefaultDuration,
                            SnackBarHost::Tone::error);
}

}  // namespace

DecryptDrivePickerDialog::DecryptDrivePickerDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("decryptDrivePickerDialog"));
    dialog_chrome::adopt(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(520, 540);
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    setWindowTitle(m.batchDecryptEntry());
    setAccessibleName(m.batchDecryptEntry());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->addWidget(ui::iconLabel(IconKind::lockOpen, theme.accent(), 22, this));
    QLabel* title = ui::label(m.batchDecryptEntry(), ui::TextStyle::title, QString(), this);
    title->setObjectName(QStringLiteral("decryptPickerTitle"));
    header->addWidget(title, 1);
    QPushButton* close = dialog_parts::iconButton(IconKind::close, m.commonClose(),
                                                  QStringLiteral("decryptPickerClose"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    column->addLayout(header);

    QLabel* intro =
        wrappedLabel(m.decryptDrivePickerIntro() + QLatin1Char(' ') + m.decryptDrivePickerImageHint(),
                     ui::TextStyle::body, QStringLiteral("secondary"), this);
    intro->setObjectName(QStringLiteral("decryptPickerIntro"));
    column->addWidget(intro);
    QPushButton* pick =
        dialog_parts::namedButton(m.decryptDrivePickerPickImage(), QStringLiteral("text"),
                                  QStringLiteral("decryptPickerPickImage"), this, IconKind::folder);
    connect(pick, &QPushButton::clicked, this, [this] { _pickImage(); });
    column->addWidget(pick, 0, Qt::AlignLeft);

    const auto [scroll, contentLayout] = dialog_parts::verticalScroll(this, QMargins(0, 0, 6, 0), 8);
    _content = scroll->widget();
    _contentLayout = contentLayout;
    column->addWidget(scroll, 1);
    // Each radio button ends up in a row widget of its own, and Qt's automatic exclusivity covers
    // only buttons with the same parent. The group makes them exclusive across rows.
    _group = new QButtonGroup(this);
    _group->setExclusive(true);

    auto* footer = new QHBoxLayout();
    footer->setSpacing(8);
    QPushButton* cancel = dialog_parts::namedButton(m.commonCancel(), QStringLiteral("outlined"),
                                                    QStringLiteral("decryptPickerCancel"), this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel);
    _refreshButton = dialog_parts::iconButton(IconKind::refresh, m.sidebarRefreshDrives(),
                                              QStringLiteral("decryptPickerRefresh"), this);
    connect(_refreshButton, &QPushButton::clicked, this, [this] { _refresh(); });
    footer->addWidget(_refreshButton);
    footer->addStretch(1);
    _startButton = dialog_parts::namedButton(m.decryptDrivePickerStart(), QStringLiteral("filled"),
                                             QStringLiteral("decryptPickerStart"), this, IconKind::lockOpen);
    _startButton->setDefault(true);
    connect(_startButton, &QPushButton::clicked, this, [this] { _start(); });
    footer->addWidget(_startButton);
    column->addLayout(footer);
    // Set for accepting and rejecting alike. The guarded pointer alone is not enough for the
    // coroutines, because a closed dialog is deleted only later.
    connect(this, &QDialog::finished, this, [this] { _closed = true; });
    // Needs the list layout, the group and both footer buttons, so it follows all of them. The
    // first listing then starts during construction, before the dialog is shown.
    renderContent();
    _refresh();
}

DecryptDrivePickerDialog* DecryptDrivePickerDialog::show(QWidget* context) {
    auto* dialog = new DecryptDrivePickerDialog(context ? context->window() : nullptr);
    dialog->open();
    return dialog;
}

// Used for the first load, the refresh button and Retry; the guarded pointer lets the listing
// finish harmlessly after the dialog is gone.
void DecryptDrivePickerDialog::_refresh() {
    async::fireAndForget(runRefresh(QPointer<DecryptDrivePickerDialog>(this)),
                         QStringLiteral("List mounted drives"));
}

QCoro::Task<void> DecryptDrivePickerDialog::runRefresh(QPointer<DecryptDrivePickerDialog> self) {
    // No check is needed yet, since the caller is the dialog itself. The loading state is drawn
    // before the wait so that the spinner replaces the old rows and any old error.
    self->_loading = true;
    self->_error.reset();
    self->renderContent();
    // Held in a local so that the function object stays alive for as long as its coroutine is
    // suspended.
    auto loader = state::ProviderScope::root().read(externalDrivesLoaderProvider);
    // Keeps two outcomes apart: a listing that succeeds with no drives holds an empty list and
    // leads to the empty view, while a failed one holds nothing and leads to the error view.
    std::optional<QList<ExternalDrive>> drives;
    QString failure;
    try {
        drives = co_await loader();
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!self || self->_closed) co_return;
    if (drives) {
        self->_targets = mountedTargetsFrom(*drives);
        // A choice made before the refresh is not carried over; the new listing decides what is
        // selected, possibly nothing.
        self->_selected = preselectedTarget(self->_targets);
    } else {
        // Targets of an earlier listing may be gone: nothing stays chosen for "Show clips".
        self->_targets.clear();
        self->_selected.reset();
        self->_error = AppLocalizations::of().createImageEnumerateError(failure);
    }
    // Cleared on both paths before drawing, as renderContent() would otherwise show the spinner
    // again.
    self->_loading = false;
    self->renderContent();
}

void DecryptDrivePickerDialog::select(const MountedTarget& target) {
    // The tint and the check mark are fixed when a row is built, so a new choice means building
    // the rows again.
    _selected = target;
    renderContent();
}

void DecryptDrivePickerDialog::render() {
    // Disabled during a listing, and Retry is removed with the error view when one begins, so the
    // buttons cannot start two listings at once.
    _refreshButton->setEnabled(!_loading);
    _startButton->setEnabled(_selected.has_value());
}

// Empties the list and builds one of three views: the spinner while loading, then the error or
// empty message, then the rows. Loading is tested first because older targets are still stored
// during a refresh. It ends with render(), so the buttons match the same state.
void DecryptDrivePickerDialog::renderContent() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    dialog_parts::clearRadioList(_group, _contentLayout);
    if (_loading) {
        auto* spinner = new CircularSpinner(28, _content);
        spinner->setAccessibleName(m.commonLoading());
        _contentLayout->addStretch(1);
        _contentLayout->addWidget(spinner, 0, Qt::AlignCenter);
        _contentLayout->addStretch(1);
    } else if (_error || _targets.isEmpty()) {
        // One view serves both cases. After a failure the targets are empty as well, so _error
        // decides on the icon, the text and whether Retry or a hint follows.
        auto* view = new QWidget(_content);
        view->setObjectName(_error ? QStringLiteral("decryptPickerError")
                                   : QStringLiteral("decryptPickerEmpty"));
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(8, 24, 8, 8);
        layout->setSpacing(8);
        layout->addWidget(_error ? ui::iconLabel(IconKind::errorCircle, theme.scheme().error, 40, view)
                                 : ui::iconLabel(IconKind::usbOff, theme.scheme().onSurfaceVariant, 40, view),
                          0, Qt::AlignHCenter);
        QLabel* text = wrappedLabel(_error ? *_error : m.decryptDrivePickerNoDrives(),
                                    _error ? ui::TextStyle::body : ui::TextStyle::bodyStrong, QString(), view,
                                    _error.has_value());
        text->setObjectName(QStringLiteral("decryptPickerMessage"));
        text->setAlignment(Qt::AlignHCenter);
        layout->addWidget(text);
        if (_error) {
            QPushButton* retry = dialog_parts::namedButton(m.commonRetry(), QStringLiteral("outlined"),
                                                           QStringLiteral("decryptPickerRetry"), view);
            connect(retry, &QPushButton::clicked, this, [this] { _refresh(); });
            layout->addWidget(retry, 0, Qt::AlignHCenter);
        } else {
            QLabel* hint = wrappedLabel(m.createImageNoDrivesHint(), ui::TextStyle::small,
                                        QStringLiteral("secondary"), view);
            hint->setAlignment(Qt::AlignHCenter);
            layout->addWidget(hint);
        }
        _contentLayout->addWidget(view);
        _contentLayout->addStretch(1);
    } else {
        for (const MountedTarget& target : std::as_const(_targets)) {
            // Compared by value, because _selected is a copy and not a pointer into the list.
            const bool chosen = _selected && *_selected == target;
            auto* radio = new QRadioButton(_content);
            auto* row = new dialog_parts::RadioRow(radio, _content);
            row->setObjectName(QStringLiteral("decryptTargetRow"));
            row->setProperty("tint", QStringLiteral("muted"));
            // The object name goes into the style text, so it has to be set before this line.
            row->setStyleSheet(dialog_parts::selectedTint(chosen).arg(row->objectName()));
            // The row's constructor takes the radio button, which therefore had to exist first
            // under a temporary parent; now it moves into its row.
            radio->setParent(row);
            radio->setProperty("mountPoint", target.mountPoint);
            const QString subtitle = m.decryptDrivePickerMountedAt(target.mountPoint) +
                                     QStringLiteral(" • ") + localizedNumbers(formatBytes(target.sizeBytes));
            radio->setAccessibleName(target.label);
            radio->setAccessibleDescription(subtitle);
            radio->setChecked(chosen);
            _group->addButton(radio);
            // The target is captured by value, as a later listing replaces the list. The clicked
            // signal is used because setChecked() above does not emit it; drawing the chosen row
            // thus never calls select() and starts another rebuild.
            connect(radio, &QRadioButton::clicked, this, [this, target] { select(target); });
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(8, 8, 8, 8);
            rowLayout->setSpacing(8);
            rowLayout->addWidget(radio, 0, Qt::AlignTop);
            auto* text = new QVBoxLayout();
            text->setSpacing(2);
            text->addWidget(new DriveTileTitle(
                target.label, target.recommended ? IconKind::car : IconKind::usb,
                target.recommended ? std::optional<QColor>(theme.successColor()) : std::nullopt,
                target.recommended, m.sidebarPartitionRecommendedTooltip(), row));
            QLabel* sub = wrappedLabel(subtitle, ui::TextStyle::small, QStringLiteral("secondary"), row);
            // Lets a click on the subtitle reach the row beneath instead of stopping at the label.
            sub->setAttribute(Qt::WA_TransparentForMouseEvents);
            text->addWidget(sub);
            rowLayout->addLayout(text, 1);
            _contentLayout->addWidget(row);
            // The rebuild removed the button that had the focus, so it is given to the chosen one
            // and keyboard use can continue from there.
            if (chosen) radio->setFocus(Qt::OtherFocusReason);
        }
        _contentLayout->addStretch(1);
    }
    render();
}

void DecryptDrivePickerDialog::_start() {
    // Does nothing without a selection. The mount point serves as the path, and the source marks
    // it as a drive and not an image.
    if (_selected) _startWith(_selected->label, _selected->mountPoint, ProjectSource::mountedDrive);
}

void DecryptDrivePickerDialog::_pickImage() {
    async::fireAndForget(runPickImage(QPointer<DecryptDrivePickerDialog>(this)),
                         QStringLiteral("Pick disk image"));
}

QCoro::Task<void> DecryptDrivePickerDialog::runPickImage(QPointer<DecryptDrivePickerDialog> self) {
    // Kept in a local for the same reason as the drive loader: it must outlive the suspended call.
    auto picker = state::ProviderScope::root().read(diskImagePickerProvider);
    auto picking = picker(self, AppLocalizations::of().decryptDrivePickerImageDialogTitle());
    const std::optional<QString> path = co_await picking;
    // Cancelling yields none and changes nothing, so the drive list stays usable. A path that
    // arrives after the dialog was closed is dropped.
    if (!self || self->_closed || !path || path->isEmpty()) co_return;
    self->_startWith(pathBasename(*path), *path, ProjectSource::imageLive);
}

void DecryptDrivePickerDialog::_startWith(const QString& label, const QString& path, ProjectSource source) {
    // The snack bar host and the messages are fetched before accept(), because the coroutine
    // reports failures when the dialog may be gone. The host is looked up from the parent where
    // there is one, as the dialog itself is about to close.
    QPointer<SnackBarHost> snacks = SnackBarHost::of(parentWidget() ? parentWidget() : this);
    const AppLocalizations* messages = &AppLocalizations::of();
    accept();
    // The label and path may refer to fields of this dialog. They are still valid here because
    // accept() only schedules the deletion, and startProject() takes its own copies.
    async::fireAndForget(startProject(snacks, messages, label, path, source),
                         QStringLiteral("Start live decrypt"));
}
