#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>

#include "app_localizations.h"
#include "models/clip_reasons.h"
#include "theme/app_theme.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/clips/clip_detail_parts.h"
#include "widgets/common/ui.h"

namespace {

using clip_detail_parts::heading;
using clip_detail_parts::listRow;
using clip_detail_parts::tintedBox;

}  // namespace

QWidget* ClipDetailDialog::buildStateBlock() {
    const AppLocalizations& m = AppLocalizations::of();
    const QColor warning = AppTheme::current().warningColor();
    if (_clip.isAuthenticPartial() || _clip.isMediaIncomplete()) {
        return _clip.isAuthenticPartial()
                   ? listRow(std::nullopt, {}, m.clipAuthenticPartial(), m.playableSectionExplanation(),
                             panel())
                   : listRow(std::nullopt, {}, m.clipMediaIncomplete(), QString(), panel());
    }
    if (_live) {
        const QString& a = _clip.assessment;
        QString status;
        if (a == QLatin1String("content_failure"))
            status = m.clipCardUnrecoverable();
        else if (a == QLatin1String("invalid_layout") || a == QLatin1String("layout_deferred"))
            status = m.clipCardLayoutUnresolved();
        else if (a == QLatin1String("unreadable_source"))
            status = m.clipCardSourceUnreadable();
        else if (a == QLatin1String("key_unavailable"))
            status = m.clipCardKeyUnavailable();
        else if (_clip.repaired || _clip.isEncryptedRepaired())
            status = m.clipRepairedBadge();
        else if (a == QLatin1String("intact"))
            status = m.clipIntactBadge();
        else
            status = m.clipCardEncryptedLocked();
        return listRow(std::nullopt, {}, m.clipDecryptStatus(), status, panel());
    }
    if (const auto blocker = clipReadBlockerMessage(_clip, m))
        return listRow(IconKind::blockCircle, warning, m.clipRecoveryConfidence(), *blocker, panel());
    return buildConfidence();
}

QWidget* ClipDetailDialog::buildConfidence() {
    const AppLocalizations& m = AppLocalizations::of();
    QVBoxLayout* column = nullptr;
    QWidget* box = tintedBox(panel(), column);
    box->setObjectName(QStringLiteral("detailBox"));
    const Brightness brightness = AppTheme::current().brightness();
    const ConfidenceLevel level =
        _clip.confidence ? _clip.confidenceLevel() : ConfidenceLevel(ConfidenceLevel::medium);
    // A clip not yet proven is neither intact nor damaged: it shows no level of its score.
    const bool unproven = _clip.isNotYetProven();
    const QColor levelColor = unproven ? AppTheme::current().scheme().onSurfaceVariant
                                       : QColor::fromRgba(level.foregroundOn(brightness));
    auto* top = new QHBoxLayout();
    top->addWidget(heading(m.clipRecoveryConfidence(), box), 1);
    if (_clip.confidence) {
        top->addWidget(
            ui::iconLabel(unproven ? IconKind::info : confidenceLevelIcon(level), levelColor, 18, box));
        top->addSpacing(4);
        QLabel* description =
            ui::label(unproven ? m.projectResultsPending() : _clip.confidence->description(),
                      ui::TextStyle::bodyStrong, {}, box);
        description->setObjectName(QStringLiteral("clipDetailConfidence"));
        description->setStyleSheet(QStringLiteral("color: %1;").arg(levelColor.name()));
        top->addWidget(description);
    }
    column->addLayout(top);
    column->addSpacing(12);
    auto* bar = new QProgressBar(box);
    bar->setObjectName(QStringLiteral("clipDetailConfidenceBar"));
    bar->setRange(0, 100);
    // A clip not yet proven has no score to show: its bar stays an empty track.
    if (unproven)
        bar->setValue(0);
    else
        bar->setValue(_clip.confidence ? std::clamp(_clip.confidence->shownScore(), 0, 100) : 50);
    bar->setTextVisible(false);
    bar->setFixedHeight(8);
    bar->setAccessibleName(m.clipRecoveryConfidence());
    bar->setStyleSheet(
        QStringLiteral("QProgressBar { background-color: rgba(128, 128, 128, 51); border: none;"
                       " border-radius: 4px; } QProgressBar::chunk { background-color: %1;"
                       " border-radius: 4px; }")
            .arg(levelColor.name()));
    column->addWidget(bar);
    column->addSpacing(8);
    QLabel* sentence = ui::label(unproven ? notYetProvenSentence() : confidenceSentence(level),
                                 ui::TextStyle::small, QStringLiteral("secondary"), box);
    sentence->setObjectName(QStringLiteral("clipDetailConfidenceSentence"));
    sentence->setWordWrap(true);
    column->addWidget(sentence);
    if (_clip.confidence && !_clip.confidence->reasons.isEmpty()) {
        column->addSpacing(12);
        _reasonsToggle = ui::button(m.clipDetails(), QStringLiteral("text"), box);
        _reasonsToggle->setObjectName(QStringLiteral("clipDetailReasonsToggle"));
        _reasonsToggle->setCheckable(true);
        _reasonsToggle->setIcon(
            icons::icon(IconKind::chevronRight, AppTheme::current().scheme().onSurfaceVariant, 18));
        column->addWidget(_reasonsToggle, 0, Qt::AlignLeft);
        _reasons = new QWidget(box);
        _reasons->setObjectName(QStringLiteral("clipDetailReasons"));
        auto* lines = new QVBoxLayout(_reasons);
        lines->setContentsMargins(0, 8, 0, 0);
        lines->setSpacing(4);
        const QColor missing = AppTheme::current().scheme().error;
        const QColor present = AppTheme::current().successColor();
        const QColor noted = AppTheme::current().scheme().onSurfaceVariant;
        for (const QString& reason : _clip.confidence->reasons) {
            auto* line = new QHBoxLayout();
            line->setSpacing(8);
            // A check that passed has the check mark; one that failed or did not finish never does.
            const ReasonTone tone = reasonTone(reason);
            const bool isMissing = tone == ReasonTone::problem;
            const IconKind kind = isMissing                  ? IconKind::blockCircle
                                  : tone == ReasonTone::note ? IconKind::info
                                                             : IconKind::checkCircle;
            QLabel* icon = ui::iconLabel(kind,
                                         isMissing                  ? missing
                                         : tone == ReasonTone::note ? noted
                                                                    : present,
                                         14, _reasons);
            icon->setProperty("missing", isMissing);
            icon->setProperty("reasonTone", int(tone));
            line->addWidget(icon, 0, Qt::AlignTop);
            QLabel* text = ui::label(localizedReason(m, reason), ui::TextStyle::small,
                                     QStringLiteral("secondary"), _reasons);
            text->setObjectName(QStringLiteral("clipDetailReason"));
            text->setWordWrap(true);
            line->addWidget(text, 1);
            lines->addLayout(line);
        }
        _reasons->setVisible(false);
        column->addWidget(_reasons);
        connect(_reasonsToggle, &QPushButton::toggled, _reasons, &QWidget::setVisible);
        // The chevron points down while the reasons are shown.
        connect(_reasonsToggle, &QPushButton::toggled, _reasonsToggle, [toggle = _reasonsToggle](bool open) {
            const QPixmap chevron =
                icons::pixmap(IconKind::chevronRight, AppTheme::current().scheme().onSurfaceVariant, 18);
            toggle->setIcon(QIcon(open ? chevron.transformed(QTransform().rotate(90)) : chevron));
        });
    }
    return box;
}
