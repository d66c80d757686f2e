#include "widgets/export/mixed_export_progress_view.h"

#include <QProgressBar>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "services/export/chunked_export.h"
#include "widgets/common/ui.h"

MixedExportProgressView::MixedExportProgressView(std::shared_ptr<MixedExportProgress> progress,
                                                 QWidget* parent)
    : QWidget(parent), _progress(std::move(progress)) {
    setObjectName(QStringLiteral("mixedExportProgress"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto line = [this, column](const char* name, ui::TextStyle style, const QString& tone,
                               QVBoxLayout* into = nullptr) {
        QLabel* label = ui::label(QString(), style, tone, into ? into->parentWidget() : this);
        label->setObjectName(QLatin1String(name));
        label->setWordWrap(true);
        (into ? into : column)->addWidget(label);
        return label;
    };
    _overall = line("exportOverall", ui::TextStyle::bodyStrong, {});
    column->addSpacing(8);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("exportOverallBar"));
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    _bar->setRange(0, 1000);
    column->addWidget(_bar);
    column->addSpacing(8);
    // An export without encrypted clips has no encrypted part to tell of.
    _encryptedPart = new QWidget(this);
    _encryptedPart->setObjectName(QStringLiteral("exportEncryptedPart"));
    auto* encrypted = new QVBoxLayout(_encryptedPart);
    encrypted->setContentsMargins(0, 0, 0, 8);
    encrypted->setSpacing(0);
    _encrypted = line("exportEncrypted", ui::TextStyle::body, {}, encrypted);
    _encryptedCounts =
        line("exportEncryptedCounts", ui::TextStyle::small, QStringLiteral("secondary"), encrypted);
    column->addWidget(_encryptedPart);
    _encryptedPart->setVisible(_progress->encryptedCount() > 0);
    _plain = line("exportPlain", ui::TextStyle::body, {});
    _plainCounts = line("exportPlainCounts", ui::TextStyle::small, QStringLiteral("secondary"));
    connect(_progress.get(), &MixedExportProgress::changed, this, &MixedExportProgressView::render);
    render();
}

void MixedExportProgressView::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const MixedExportProgress& p = *_progress;
    const qint64 total = p.encryptedCount() + p.plainCount();
    ui::setTextIfChanged(_overall, m.exportOverallProgress(p.processed(), total, p.saved()));
    _bar->setValue(total > 0 ? int(std::min<qint64>(1000, p.processed() * 1000 / total)) : 0);
    _bar->setAccessibleName(_overall->text());
    const ExportOutcomes& e = p.encrypted();
    const ExportOutcomes& n = p.plain();
    ui::setTextIfChanged(_encrypted, m.exportEncryptedProgress(e.processed(), p.encryptedCount()));
    ui::setTextIfChanged(_encryptedCounts, m.exportOutcomeCounts(e.saved, e.failed, e.skipped));
    ui::setTextIfChanged(_plain, m.exportPlainProgress(n.processed(), p.plainCount()));
    ui::setTextIfChanged(_plainCounts, m.exportOutcomeCounts(n.saved, n.failed, n.skipped));
}
