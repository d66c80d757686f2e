#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/clips/clip_detail_parts.h"
#include "widgets/common/ui.h"

namespace {

using clip_detail_parts::band;

IconKind cameraIcon(CameraPosition position) {
    switch (position) {
        case CameraPosition::front:
            return IconKind::carFilled;
        case CameraPosition::back:
            return IconKind::car;
        case CameraPosition::leftRepeater:
            return IconKind::arrowBack;
        case CameraPosition::rightRepeater:
            return IconKind::arrowForward;
        case CameraPosition::leftPillar:
            return IconKind::sidebar;
        case CameraPosition::rightPillar:
            return IconKind::sidebarOutline;
        case CameraPosition::unknown:
            break;
    }
    return IconKind::help;
}

}  // namespace

QWidget* ClipDetailDialog::buildHeader() {
    const AppLocalizations& m = AppLocalizations::of();
    const ColorScheme& s = AppTheme::current().scheme();
    QFrame* header = band(panel(), QStringLiteral("clipDetailHeader"), QStringLiteral("top"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 16, 16, 16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    QLabel* title = ui::label(clipTimestampText(m, _clip), ui::TextStyle::title, {}, header);
    title->setObjectName(QStringLiteral("clipDetailTitle"));
    title->setWordWrap(true);
    texts->addWidget(title);
    auto* facts = new QHBoxLayout();
    facts->setSpacing(4);
    const QColor secondary = s.onSurfaceVariant;
    auto fact = [&](IconKind icon, const QString& text, const char* name) {
        facts->addWidget(ui::iconLabel(icon, secondary, 16, header));
        QLabel* l = ui::label(text, ui::TextStyle::small, QStringLiteral("secondary"), header);
        l->setObjectName(QLatin1String(name));
        facts->addWidget(l);
        facts->addSpacing(12);
    };
    fact(cameraIcon(_clip.cameraPosition), cameraLabel(m, _clip.cameraPosition), "clipDetailCamera");
    // Sizes read as everywhere else in the application, whatever the language.
    fact(IconKind::document, formatBytes(_clip.size), "clipDetailSize");
    fact(IconKind::storage, QStringLiteral("@ ") + _clip.formattedDiskOffset(), "clipDetailOffset");
    facts->addStretch(1);
    texts->addLayout(facts);
    row->addLayout(texts, 1);
    _close = new QToolButton(header);
    _close->setObjectName(QStringLiteral("clipDetailClose"));
    _close->setIcon(icons::icon(IconKind::close, secondary, 20));
    _close->setAutoRaise(true);
    _close->setAccessibleName(m.commonClose());
    _close->setToolTip(m.commonClose());
    _close->setCursor(Qt::PointingHandCursor);
    connect(_close, &QToolButton::clicked, this, [this] { done(accepted); });
    row->addWidget(_close, 0, Qt::AlignTop);
    return header;
}

QWidget* ClipDetailDialog::buildFooter() {
    const AppLocalizations& m = AppLocalizations::of();
    QFrame* footer = band(panel(), QStringLiteral("clipDetailFooter"), QStringLiteral("bottom"));
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(8);
    if (_clip.localTime) {
        row->addWidget(ui::iconLabel(IconKind::checkCircle, AppTheme::current().successColor(), 18, footer));
        QLabel* recovered =
            ui::label(m.clipRecovered(), ui::TextStyle::body, QStringLiteral("success"), footer);
        recovered->setObjectName(QStringLiteral("clipDetailFooterState"));
        row->addWidget(recovered);
    } else if (!clipReadBlockerMessage(_clip, m)) {
        QLabel* ready =
            ui::label(m.clipReadyToRecover(), ui::TextStyle::body, QStringLiteral("secondary"), footer);
        ready->setObjectName(QStringLiteral("clipDetailFooterState"));
        row->addWidget(ready);
    }
    row->addSpacing(16);
    QLabel* name = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), footer);
    name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ui::setElidedText(name, _clip.filename, 360, Qt::ElideMiddle);
    row->addWidget(name, 1);
    return footer;
}
