#include <QHBoxLayout>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <algorithm>

#include "app_localizations.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/clips/clip_detail_parts.h"
#include "widgets/common/ui.h"

namespace {

using clip_detail_parts::heading;
using clip_detail_parts::tintedBox;

// The widest piece of the text that a line cannot break inside, by the line-break rules of its
// script: Chinese breaks between characters, where a space split would find one long word.
int widestUnbreakable(const QFontMetrics& metrics, const QString& text) {
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    int widest = 0;
    qsizetype from = 0;
    for (qsizetype at = breaks.toNextBoundary(); at != -1; at = breaks.toNextBoundary()) {
        widest = std::max(widest, metrics.horizontalAdvance(text.mid(from, at - from).trimmed()));
        from = at;
    }
    return widest;
}

}  // namespace

QWidget* ClipDetailDialog::buildDetails() {
    const AppLocalizations& m = AppLocalizations::of();
    QVBoxLayout* column = nullptr;
    QWidget* box = tintedBox(panel(), column);
    column->addWidget(heading(m.clipFileDetails(), box));
    column->addSpacing(12);
    for (const ClipDetailRow& row : clipDetailRows(m, _clip, cameraLabel(m, _clip.cameraPosition))) {
        auto* line = new QHBoxLayout();
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(12);
        // Long German labels wrap inside their column rather than run into the value.
        QLabel* label = ui::label(row.label, ui::TextStyle::bodyStrong, QStringLiteral("secondary"), box);
        label->setFixedWidth(100);
        label->setWordWrap(true);
        line->addWidget(label, 0, Qt::AlignTop);
        const QString& text = row.value;
        QLabel* value = ui::label(QString(), ui::TextStyle::bodyStrong, {}, box);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Values wrap; one that has no place to wrap is cut in its middle and shows whole as its tooltip.
        value->setWordWrap(true);
        constexpr int kValueWidth = 410;
        if (widestUnbreakable(value->fontMetrics(), text) > kValueWidth)
            ui::setElidedText(value, text, kValueWidth, Qt::ElideMiddle);
        else
            value->setText(text);
        value->setAccessibleName(row.label + QStringLiteral(": ") + text);
        line->addWidget(value, 1, Qt::AlignTop);
        column->addLayout(line);
    }
    return box;
}
