/*
 * Connects the selected-clips export workflow to real dialogs and to the native bridge. run()
 * reads the services through a provider, wraps their afterBatch step, fills a SelectedExportUi
 * with callbacks that open the dialogs here, and awaits recoverSelectedClips, which decides when
 * each is called. The export is a coroutine and may outlast the screen that started it, so the
 * screen is held as a QPointer and tested again when a callback needs it. Some dialogs are awaited
 * until they close, while the message and decryption dialogs open and return at once.
 */
#include "screens/selection_export_flow.h"

#include <QDebug>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPointer>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "async/shared_future.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/telemetry_providers.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "widgets/common/dialog_wait.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/ui.h"
#include "widgets/drives/source_notices.h"
#include "widgets/export/decrypt_progress_dialog.h"
#include "widgets/export/mixed_export_progress_view.h"
#include "widgets/export/recovery_progress_dialog.h"
#include "widgets/tesla/tesla_login_dialog.h"

// Yields a factory, not the services themselves, because they are built for the AppStateNotifier
// that run() supplies at the time of the export.
const state::Provider<std::function<SelectedExportServices(AppStateNotifier&)>>
    selectedExportServicesProvider(
        QStringLiteral("selectedExportServices"),
        [](state::Ref&) -> std::function<SelectedExportServices(AppStateNotifier&)> {
            return [](AppStateNotifier& appState) { return SelectedExportServices::native(appState); };
        });

const state::Provider<BatchExport> recoveryBatchProvider(
    QStringLiteral("recoveryBatch"), [](state::Ref&) -> BatchExport {
        return [](QList<RecoveredClip> clips, QString destination, QString imagePath,
                  std::function<bool()> isCancelled, std::function<void(const ExportOutcomes&)> onOutcomes,
                  std::function<void(qint64, qint64)> onProgress, std::shared_ptr<ExportOperation> operation,
                  QString projectId, QStringList selectedClipIds) {
            return NativeBridge::instance().recoverClipsBatch(std::move(clips), destination, imagePath,
                                                              isCancelled, onOutcomes, onProgress, operation,
                                                              projectId, std::move(selectedClipIds));
        };
    });

namespace selection_export {

namespace {

// Turns the picker's signals into one awaited answer: the chosen path, or none when the user backs
// out or the screen is already gone.
QCoro::Task<std::optional<QString>> chooseFolder(QPointer<QWidget> context) {
    if (!context) co_return std::nullopt;
    const AppLocalizations& m = AppLocalizations::of();
    auto* picker = new QFileDialog(context->window(), m.clipsGridDestinationDialog(),
                                   QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    picker->setObjectName(QStringLiteral("exportDestinationDialog"));
    // Cancelling emits no fileSelected, so deletion on close is what ends the wait in that case,
    // through the destroyed handler below. Without it a cancelled picker would leave the coroutine
    // suspended.
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly);
    async::Completer<std::optional<QString>> chosen;
    QObject::connect(picker, &QFileDialog::fileSelected, picker,
                     [chosen](const QString& path) mutable { chosen.complete(path); });
    // This fires after a successful pick as well, so the completer is completed twice, first with
    // the path and then with none; the result relies on the first completion being the one that
    // counts.
    QObject::connect(picker, &QObject::destroyed, [chosen]() mutable { chosen.complete(std::nullopt); });
    picker->open();
    co_return co_await chosen.future();
}

void cancelDriveWait(QString projectId) {
    // The id is a parameter and not a capture: parameters are copied into the coroutine frame,
    // while captures stay in the lambda object, which is gone once this function returns.
    auto call = [](QString id) -> QCoro::Task<void> {
        try {
            // Nobody awaits this call, so a std::exception is logged here and goes no further.
            co_await NativeBridge::instance().cancelRawDeviceWait(id);
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral("cancelRawDeviceWait failed: ") + errorText(error);
        }
    };
    async::fireAndForget(call(std::move(projectId)), QStringLiteral("cancelRawDeviceWait"));
}

// Does nothing if the screen is gone or the request's visit is no longer current; a request
// without an isCurrent test counts as current. The test has to come before the request is moved
// into the run. The task ends when the dialog closes.
QCoro::Task<void> showProgress(QPointer<QWidget> context, PlainExportRequest request) {
    if (!context || (request.isCurrent && !request.isCurrent())) co_return;
    auto& container = state::ProviderScope::root();
    auto* run = new RecoveryProgressRun(std::move(request), container.read(recoveryBatchProvider),
                                        &cancelDriveWait, container.read(telemetrySinkProvider));
    auto* dialog = new RecoveryProgressDialog(context, run);
    co_await openUntilClosed(dialog);
}

// The task reports only that the prompt has ended; it carries no sign-in result.
QCoro::Task<void> signIn(QPointer<QWidget> context) {
    if (!context) co_return;
    auto showing = TeslaLoginPromptDialog::show(context);
    co_await showing;
}

// Shown while the encrypted clips are decrypted; only the export closes it.
std::function<void()> openDecryptProgress(QPointer<QWidget> context,
                                          std::shared_ptr<MixedExportProgress> progress, QString projectId,
                                          std::function<void()> cancel) {
    // Without a screen the result is an empty function, which must be tested before it is called.
    if (!context) return {};
    auto* dialog = new DecryptProgressDialog(context, std::move(progress), std::move(projectId),
                                             std::move(cancel), &nativeRawDeviceWait);
    dialog->open();
    // The returned closer may be called after the dialog was deleted or closed by other means; the
    // weak pointer and the isClosed() test turn such a call into a no-op.
    QPointer<OverlayDialog> open(dialog);
    return [open] {
        if (open && !open->isClosed()) open->done(OverlayDialog::accepted);
    };
}

}  // namespace

QCoro::Task<std::optional<QString>> chooseKeys(QWidget* screen, qint64 savable, qint64 locked) {
    QPointer<QWidget> context(screen);
    if (!context) co_return std::nullopt;
    const AppLocalizations& m = AppLocalizations::of();
    auto* dialog = new OverlayDialog(context, m.selectedKeysTitle());
    dialog->setObjectName(QStringLiteral("selectedKeysDialog"));
    QLabel* text = ui::label(m.selectedKeysBody(savable, locked), ui::TextStyle::body, {}, dialog->panel());
    text->setWordWrap(true);
    dialog->body()->addWidget(text);
    // Starts as none and is written only by the two choice buttons, so Cancel or another way of
    // closing yields none. It is shared because both the button handlers and this coroutine hold
    // it across the wait.
    auto answer = std::make_shared<std::optional<QString>>();
    QPushButton* cancel = dialog->addAction(m.commonCancel(), QStringLiteral("text"));
    cancel->setObjectName(QStringLiteral("selectedKeysCancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog,
                     [dialog] { dialog->done(OverlayDialog::rejected); });
    const std::pair<QString, QString> choices[] = {{m.selectedKeysSaveAvailable(), QStringLiteral("local")},
                                                   {m.selectedKeysLogin(), QStringLiteral("login")}};
    for (const auto& [label, value] : choices) {
        QPushButton* button =
            dialog->addAction(label, QStringLiteral("text"), value == QLatin1String("login"));
        button->setObjectName(QStringLiteral("selectedKeys_") + value);
        // The handler keeps its own copy of the value and stores the answer before done(), because
        // closing the dialog is what lets the coroutine read it.
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, answer, choice = value] {
            *answer = choice;
            dialog->done(OverlayDialog::accepted);
        });
    }
    auto closing = openUntilClosed(dialog);
    co_await closing;
    co_return *answer;
}

// Without a title the dialog uses the one for a finished decryption, so a message about anything
// else needs its own title, as showMessage in run() passes. A progress object adds a
// MixedExportProgressView below the text.
void showSimpleDialog(QWidget* context, const QString& message, std::optional<QString> title,
                      std::shared_ptr<MixedExportProgress> progress) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* dialog = new OverlayDialog(context, title.value_or(m.batchDecryptDoneTitle()));
    dialog->setObjectName(QStringLiteral("exportMessageDialog"));
    QLabel* text = ui::label(message, ui::TextStyle::body, {}, dialog->panel());
    text->setObjectName(QStringLiteral("exportMessage"));
    text->setWordWrap(true);
    dialog->body()->addWidget(text);
    if (progress) dialog->body()->addWidget(new MixedExportProgressView(progress, dialog->panel()));
    QPushButton* close = dialog->addAction(m.commonClose(), QStringLiteral("text"), true);
    close->setObjectName(QStringLiteral("exportMessageClose"));
    QObject::connect(close, &QPushButton::clicked, dialog,
                     [dialog] { dialog->done(OverlayDialog::accepted); });
    dialog->open();
}

QCoro::Task<void> run(QWidget* screen, QList<RecoveredClip> visible, std::function<bool()> ownerCurrent) {
    QPointer<QWidget> context(screen);
    auto& container = state::ProviderScope::root();
    AppStateNotifier& appState = state::notifierOf(container, appStateProvider);
    SelectedExportServices services = container.read(selectedExportServicesProvider)(appState);
    // After the batch the metadata trust is fetched again, as the export may have rechecked the source.
    auto refresh = services.afterBatch;
    // The earlier step is copied into refresh first; calling services.afterBatch from in here
    // would call this wrapper again. It is awaited before the invalidation, so the trust is read
    // anew only after that step has finished. The captures live in the closure, so
    // services.afterBatch must stay alive until the returned task ends.
    services.afterBatch = [refresh, context, &container](QString projectId,
                                                         QString imagePath) -> QCoro::Task<void> {
        if (refresh) co_await refresh(projectId, imagePath);
        if (context) container.invalidate(projectMetadataTrustProvider(projectId));
    };
    SelectedExportUi ui;
    ui.mounted = [context] { return !context.isNull(); };
    ui.chooseFolder = [context] { return chooseFolder(context); };
    // Completes as soon as the dialog is open, so the workflow does not wait for the user to close
    // the message.
    ui.showMessage = [context](QString text) -> QCoro::Task<void> {
        if (context) showSimpleDialog(context, text, AppLocalizations::of().selectedExportUnavailableTitle());
        co_return;
    };
    ui.showProgress = [context](PlainExportRequest request) {
        return showProgress(context, std::move(request));
    };
    ui.encrypted.mounted = ui.mounted;
    ui.encrypted.showMessage = [context](QString message, std::optional<QString> title,
                                         std::shared_ptr<MixedExportProgress> progress) {
        if (context) showSimpleDialog(context, message, std::move(title), std::move(progress));
    };
    // No test is needed here: a vanished screen converts to a null pointer, for which chooseKeys
    // answers none.
    ui.encrypted.chooseKeys = [context](qint64 savable, qint64 locked) {
        return chooseKeys(context, savable, locked);
    };
    ui.encrypted.signIn = [context] { return signIn(context); };
    ui.encrypted.openProgress = [context](std::shared_ptr<MixedExportProgress> progress, QString projectId,
                                          std::function<void()> cancel) {
        return openDecryptProgress(context, std::move(progress), std::move(projectId), std::move(cancel));
    };
    // The callbacks and services are moved into the workflow, so both must be complete by this
    // point.
    auto exporting = recoverSelectedClips(appState, std::move(visible), std::move(ui), std::move(services),
                                          std::move(ownerCurrent));
    co_await exporting;
}

}  // namespace selection_export
