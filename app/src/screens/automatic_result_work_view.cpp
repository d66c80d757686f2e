/*
 * Shows how far the automatic result work has come and lets the user cancel it. The view keeps no
 * progress of its own: it listens to the shared work value, and render() redraws the text and bar
 * from it. Cancelling goes to the app state and the native scan, not to the widgets.
 */
#include "screens/automatic_result_work_view.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "widgets/common/ui.h"
#include "workflows/scan_starter.h"

AutomaticResultWorkView::AutomaticResultWorkView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("automaticResultWorkView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->addStretch(1);
    auto* box = new QWidget(this);
    box->setMaximumWidth(480);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    _text = ui::paragraph(QString(), ui::TextStyle::body, QString(), box);
    _text->setObjectName(QStringLiteral("automaticWorkText"));
    column->addWidget(_text);
    _bar = new QProgressBar(box);
    _bar->setObjectName(QStringLiteral("automaticWorkBar"));
    _bar->setFixedHeight(8);
    _bar->setMinimumWidth(320);
    _bar->setTextVisible(false);
    column->addWidget(_bar);
    _cancel = ui::button(AppLocalizations::of().commonCancel(), QStringLiteral("text"), box);
    _cancel->setObjectName(QStringLiteral("automaticWorkCancel"));
    connect(_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    column->addWidget(_cancel, 0, Qt::AlignHCenter);
    outer->addWidget(box, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    _work = automaticResultWork().listen([this](const std::optional<AutomaticResultWork>&) { render(); });
    // Draws once directly, so work already under way shows its progress without waiting for the
    // next change.
    render();
}

void AutomaticResultWorkView::render() {
    const auto& work = automaticResultWork().value();
    if (!work) return;
    _text->setText(AppLocalizations::of().automaticSalvageProgress(work->done, work->total));
    _bar->setAccessibleName(_text->text());
    if (work->total == 0) {
        // A range of 0 to 0 makes QProgressBar show a busy indicator, and it avoids dividing by
        // zero below.
        _bar->setRange(0, 0);
    } else {
        // The bar takes int, so large totals are scaled: 1,000,000 of 4,000,000 gives the fraction
        // 0.25 and the value 250,000 on a maximum of 1,000,000.
        _bar->setRange(0, static_cast<int>(std::min<qint64>(work->total, 1'000'000)));
        const double fraction =
            std::clamp(static_cast<double>(work->done) / static_cast<double>(work->total), 0.0, 1.0);
        _bar->setValue(qRound(fraction * _bar->maximum()));
    }
}

void AutomaticResultWorkView::cancel() {
    // A copy, so the project id stays usable below even if cancelling the open changes the shared
    // value.
    const auto work = automaticResultWork().value();
    if (!work) return;
    auto& notifier = state::notifierOf(state::ProviderScope::root(), appStateProvider);
    // A press for an earlier visit does nothing; the view stays until the bridge clears the work.
    if (!notifier.isCurrentSession(work->visit, work->projectId)) return;
    notifier.cancelProjectOpen();
    startNativeCancelScan(work->projectId);
}
