#include <QHBoxLayout>
#include <QLabel>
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
        const QStringList words = text.split(QLatin1Char(' '));
        const bool unbreakable = std::any_of(words.begin(), words.end(), [&](const QString& word) {
            return value->fontMetrics().horizontalAdvance(word) > kValueWidth;
        });
        if (unbreakable)
            ui::setElidedText(value, text, kValueWidth, Qt::ElideMiddle);
        else
            value->setText(text);
        value->setAccessibleName(row.label + QStringLiteral(": ") + text);
        line->addWidget(value, 1, Qt::AlignTop);
        column->addLayout(line);
    }
    return box;
}
