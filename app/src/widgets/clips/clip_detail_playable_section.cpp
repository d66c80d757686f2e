/*
 * Finds out which part of a clip can be played, with a dialog that follows the work. The dialog
 * draws itself from its job, again at each change the job signals. The coroutine has an encrypted
 * clip assessed first if it is not ready, then opens the dialog, starts the job, waits for the
 * dialog to close and reloads the project's clips. After each of these waits it goes on only while
 * the same project session is current, since the user may have closed or switched the project
 * meanwhile.
 */
#include <QDebug>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/common/dialog_wait.h"
#include "widgets/common/ui.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

PlayableSectionDialog::PlayableSectionDialog(QWidget* context, PlayableSectionJob* job)
    : OverlayDialog(context, AppLocalizations::of().playableSectionAction(), 488), _job(job) {
    setObjectName(QStringLiteral("playableSectionDialog"));
    setDismissible(false);
    // The dialog owns the job from here on, so the job's address must not be used once the dialog
    // is gone.
    job->setParent(this);
    const AppLocalizations& m = AppLocalizations::of();
    _busy = new QProgressBar(panel());
    // An empty range turns the bar into a busy indicator with no percentage.
    _busy->setRange(0, 0);
    _busy->setTextVisible(false);
    _busy->setFixedHeight(6);
    _busy->setAccessibleName(m.playableSectionWorking());
    body()->addWidget(_busy);
    auto text = [this](const char* name, ui::TextStyle style, const QString& tone) {
        QLabel* l = ui::label(QString(), style, tone, panel());
        l->setObjectName(QLatin1String(name));
        l->setWordWrap(true);
        body()->addWidget(l);
        return l;
    };
    _status = text("playableSectionStatus", ui::TextStyle::bodyStrong, {});
    _summary = text("playableSectionSummary", ui::TextStyle::body, {});
    _error = text("playableSectionError", ui::TextStyle::small, QStringLiteral("error"));
    QLabel* explanation =
        text("playableSectionExplanation", ui::TextStyle::small, QStringLiteral("secondary"));
    explanation->setText(m.playableSectionExplanation());
    _action = addAction(m.commonCancel(), QStringLiteral("text"), true);
    _action->setObjectName(QStringLiteral("playableSectionAction"));
    // One button has two roles. While the job works a click only asks it to cancel and the dialog
    // stays open; once it has stopped, a click closes the dialog.
    connect(_action, &QPushButton::clicked, this, [this] {
        if (_job->working())
            async::fireAndForget(_job->cancel(), QStringLiteral("playable section cancel"));
        else
            done(accepted);
    });
    connect(job, &PlayableSectionJob::changed, this, &PlayableSectionDialog::render);
    // A close request that comes while the job is still working has no effect, so the job has to
    // send it after it has stopped.
    connect(job, &PlayableSectionJob::closeRequested, this, [this] {
        if (!_job->working()) done(rejected);
    });
    // Nothing has been signalled yet, so the first state is drawn by hand.
    render();
}

void PlayableSectionDialog::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const bool working = _job->working();
    _busy->setVisible(working);
    const auto& result = _job->result();
    // The order of the tests matters: a running job hides any result, and a missing result is
    // ruled out before its partial flag is read.
    _status->setText(working           ? m.playableSectionWorking()
                     : !result         ? m.playableSectionIncomplete()
                     : result->partial ? m.playableSectionReady()
                                       : m.playableSectionComplete());
    _summary->setVisible(!working && result);
    if (result) _summary->setText(playableSectionSummaryText(m, *result));
    _error->setVisible(_job->error().has_value());
    _error->setText(_job->error().value_or(QString()));
    const QString action = working ? m.commonCancel() : m.commonClose();
    _action->setText(ui::buttonText(action));
    _action->setAccessibleName(action);
    // Disabled only between the request to cancel and the end of the work, which prevents a second
    // request. Once the work is over the button is enabled whatever the cancelling flag says, so
    // the dialog can be closed.
    _action->setEnabled(!(working && _job->cancelling()));
}

void PlayableSectionDialog::keyPressEvent(QKeyEvent* event) {
    // While the job works only Cancel ends it; Escape closes once it is over.
    if (event->key() == Qt::Key_Escape && _job->working()) return;
    OverlayDialog::keyPressEvent(event);
}

// The details dialog may be destroyed during a wait. What is needed later is therefore copied into
// locals first, and no member is touched after the playable section dialog has closed.
QCoro::Task<void> ClipDetailDialog::findPlayableSection() {
    if (!_project) co_return;
    // Held, not borrowed: the reload below may end after the scope that owns the state is gone.
    const std::shared_ptr<AppStateNotifier> held =
        state::notifierHandleOf(state::ProviderScope::root(), appStateProvider);
    AppStateNotifier& notifier = *held;
    const qint64 session = notifier.sessionGeneration();
    const Project project = *_project;
    // The lambda holds the notifier too, and compares both session and project, so reopening the
    // same project under a new session does not count as current.
    auto current = [held, session, id = project.id] {
        return held->mounted() && held->isCurrentSession(session, id);
    };
    if (!current()) co_return;
    QPointer<ClipDetailDialog> self(this);
    if (_clip.encrypted && !_clip.decryptReady) {
        // The analysis reads the clip's video: its key is fetched by the encrypted assessment first.
        try {
            const auto runner = state::ProviderScope::root().read(encryptedAssessmentRunnerProvider);
            auto assessing = runner->run(AppLocalizations::of(), project, true);
            co_await assessing;
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral(
                                      "encrypted assessment before the playable section failed: ") +
                                      QString::fromUtf8(error.what());
            co_return;
        }
        // The guarded pointer is tested before the code below uses the clip's id and this dialog
        // as context.
        if (!self || !current()) co_return;
    }
    auto* job = new PlayableSectionJob(notifier, project, _clip.id,
                                       state::ProviderScope::root().read(playableSectionClientProvider));
    auto* dialog = new PlayableSectionDialog(this, job);
    // The subscription can outlive the job, which is deleted with its dialog, hence the guarded
    // pointer.
    auto subscription = state::ProviderScope::root().listen(
        appStateProvider, [job = QPointer<PlayableSectionJob>(job)](const AppState*, const AppState&) {
            if (job) job->checkVisit();
        });
    // The dialog is opened before the job starts, so a job that ends at once still finds it open.
    auto closed = openUntilClosed(dialog);
    async::fireAndForget(job->run(), QStringLiteral("playable section"));
    co_await std::move(closed);
    subscription.close();
    if (!current()) co_return;
    // The analysis may have changed the clip's facts: the grid and later exports see the new state.
    QList<RecoveredClip> clips;
    try {
        // Not a conditional over two awaits: GCC 12 runs both arms of one.
        if (project.isScoped()) {
            auto loading =
                NativeBridge::instance().loadScopedClipsWithThumbnails(project.id, project.imagePath);
            clips = co_await loading;
        } else {
            auto loading = NativeBridge::instance().loadClipsFromDatabaseWithThumbnails(project.id);
            clips = co_await loading;
        }
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("playable section reload failed: ") +
                                  QString::fromUtf8(error.what());
        co_return;
    }
    // Loading was one more wait: without this test the clips of a project just left could land in
    // the next one.
    if (current()) notifier.setRecoveredClips(clips);
}
