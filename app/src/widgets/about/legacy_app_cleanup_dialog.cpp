#include "widgets/about/legacy_app_cleanup_dialog.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "async/shared_future.h"
#include "services/application/legacy_app_cleanup_service.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/ui.h"

namespace {

// Each phase replaces the dialog's body and buttons.
class CleanupDialog : public OverlayDialog {
  public:
    CleanupDialog(QWidget* context, QString path)
        : OverlayDialog(context, QString(), 600), _path(std::move(path)) {
        setObjectName(QStringLiteral("legacyAppCleanupDialog"));
        setDismissible(false);
        panel()->setMinimumWidth(468);
        showOffer();
    }

  private:
    void clear() {
        for (QWidget* child : panel()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child != titleLabel()) child->deleteLater();
        }
        setDefaultButton(nullptr);
    }
    void setTexts(const QString& title, const QString& text) {
        titleLabel()->setText(title);
        titleLabel()->setVisible(true);
        setAccessibleName(title);
        if (text.isEmpty()) return;
        auto* label = ui::label(text, ui::TextStyle::body, QString(), panel());
        label->setObjectName(QStringLiteral("legacyCleanupBody"));
        label->setWordWrap(true);
        body()->addWidget(label);
    }
    void showOffer() {
        const AppLocalizations& m = AppLocalizations::of();
        setTexts(m.legacyCleanupTitle(), m.legacyCleanupBody());
        auto* never = addAction(m.legacyCleanupDontAskAgain(), QStringLiteral("text"));
        never->setObjectName(QStringLiteral("legacyCleanupDontAskAgain"));
        auto* notNow = addAction(m.legacyCleanupNotNow(), QStringLiteral("text"));
        notNow->setObjectName(QStringLiteral("legacyCleanupNotNow"));
        auto* trash = addAction(m.legacyCleanupMoveToTrash(), QStringLiteral("filled"), true);
        trash->setObjectName(QStringLiteral("legacyCleanupMoveToTrash"));
        connect(never, &QPushButton::clicked, this, [this] {
            async::fireAndForget(dismissForever(this), QStringLiteral("Former-application dismissal"));
        });
        connect(notNow, &QPushButton::clicked, this, [this] { done(rejected); });
        connect(trash, &QPushButton::clicked, this, [this] {
            async::fireAndForget(moveToTrash(this), QStringLiteral("Former-application removal"));
        });
    }

    static QCoro::Task<void> dismissForever(QPointer<CleanupDialog> self) {
        co_await LegacyAppCleanupService::instance().dismissForever();
        if (self) self->done(rejected);
    }

    static QCoro::Task<void> moveToTrash(QPointer<CleanupDialog> self) {
        self->showWorking();
        const bool removed = co_await LegacyAppCleanupService::instance().moveToTrash(self->_path);
        if (self) self->showDone(removed);
    }

    void showWorking() {
        clear();
        _phase = LegacyAppCleanupDialog::Phase::working;
        const AppLocalizations& m = AppLocalizations::of();
        setTexts(m.legacyCleanupTitle(), QString());
        auto* spinner = new CircularSpinner(40, panel());
        spinner->setObjectName(QStringLiteral("legacyCleanupSpinner"));
        body()->addWidget(spinner, 0, Qt::AlignHCenter);
        // Nothing to press while the removal runs; Escape must not close it either.
        setFocus(Qt::OtherFocusReason);
    }

    void showDone(bool removed) {
        clear();
        _phase = LegacyAppCleanupDialog::Phase::done;
        const AppLocalizations& m = AppLocalizations::of();
        if (removed) {
            setTexts(m.legacyCleanupSuccessTitle(), m.legacyCleanupSuccessBody());
        } else {
            setTexts(m.legacyCleanupFailedTitle(), m.legacyCleanupFailedBody());
        }
        auto* ok = addAction(m.commonOk(), QStringLiteral("filled"), true);
        ok->setObjectName(QStringLiteral("legacyCleanupOk"));
        connect(ok, &QPushButton::clicked, this, [this] { done(accepted); });
        ok->setFocus(Qt::OtherFocusReason);
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (_phase == LegacyAppCleanupDialog::Phase::working) return;
        OverlayDialog::keyPressEvent(event);
    }

  private:
    QString _path;
    LegacyAppCleanupDialog::Phase _phase = LegacyAppCleanupDialog::Phase::offer;
};

}  // namespace

QCoro::Task<void> LegacyAppCleanupDialog::show(QWidget* context, QString path) {
    auto* dialog = new CleanupDialog(context, std::move(path));
    // Closing the dialog, or its window going away, both end the wait.
    async::Completer<void> closed;
    QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.complete(); });
    dialog->open();
    co_await closed.future();
}
