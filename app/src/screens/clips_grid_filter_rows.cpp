#include <QComboBox>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "screens/clips_grid_parts.h"
#include "screens/clips_grid_screen.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/common/flow_layout.h"

namespace {

using clips_grid_parts::chip;
using clips_grid_parts::container;
using clips_grid_parts::isLiveSource;
using clips_grid_parts::recoverable;
using clips_grid_parts::viewOptions;

void clearChips(QLayout* row) {
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

}  // namespace

// The origin chips wrap in a row of their own; the camera box stands below them.
QWidget* ClipsGridScreen::buildOriginRow() {
    _originRow = new QWidget(this);
    auto* originColumn = new QVBoxLayout(_originRow);
    originColumn->setContentsMargins(16, 4, 16, 4);
    originColumn->setSpacing(4);
    auto* originChips = new QWidget(_originRow);
    originChips->setObjectName(QStringLiteral("clipsGridOriginChips"));
    _originChips = new FlowLayout(originChips, 8, 4);
    originColumn->addWidget(originChips);
    _camera = new QComboBox(_originRow);
    _camera->setObjectName(QStringLiteral("camera-filter"));
    // Sized and drawn like the filter chips beside it, not like a text field.
    _camera->setProperty("filterBox", true);
    _camera->setAccessibleName(AppLocalizations::of().clipsCameraAll());
    connect(_camera, &QComboBox::activated, this, [this](int i) {
        const QVariant v = _camera->itemData(i);
        viewOptions().setCamera(v.isValid() ? std::optional<CameraPosition>(CameraPosition::Value(v.toInt()))
                                            : std::nullopt);
    });
    originColumn->addWidget(_camera, 0, Qt::AlignLeft);
    return _originRow;
}

QWidget* ClipsGridScreen::buildFolderRow() {
    _folderRow = new QWidget(this);
    _folderChips = new FlowLayout(_folderRow, 8, 8);
    _folderChips->setContentsMargins(16, 4, 16, 4);
    return _folderRow;
}

void ClipsGridScreen::renderFilters() {
    const AppLocalizations& l10n = AppLocalizations::of();
    auto& c = container();
    const AppState s = c.read(appStateProvider);
    const ClipsViewOptions options = c.read(clipsViewOptionsProvider);
    const ClipRows clips = recoverable(s.recoveredClips);
    const bool live = isLiveSource(s);
    _originRow->setVisible(s.selectedProject && !live);
    _folderRow->setVisible(s.selectedProject && live);
    auto count = [&](auto filter) {
        return std::count_if(clips.begin(), clips.end(),
                             [&](const RecoveredClip& clip) { return filter.matches(clip); });
    };
    auto label = [](const QString& text, qsizetype n) {
        return text + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')');
    };
    clearChips(_originChips);
    clearChips(_folderChips);
    if (!live) {
        const std::pair<ClipOriginView, QString> origins[] = {
            {ClipOriginView::foundByScan, QStringLiteral("foundByScan")},
            {ClipOriginView::live, QStringLiteral("live")},
            {ClipOriginView::all, QStringLiteral("all")}};
        const QString labels[] = {l10n.clipsOriginFoundByScan(), l10n.clipsOriginExisting(),
                                  l10n.clipsOriginAll()};
        for (int i = 0; i < 3; ++i) {
            auto* b = chip(QStringLiteral("origin-") + origins[i].second, _originChips->parentWidget());
            b->setText(label(labels[i], count(origins[i].first)));
            b->setChecked(options.origin == origins[i].first);
            const ClipOriginView value = origins[i].first;
            connect(b, &QPushButton::clicked, b, [value] { viewOptions().setOrigin(value); });
            _originChips->addWidget(b);
        }
        QList<CameraPosition> cameras;
        for (const RecoveredClip& clip : clips)
            if (!cameras.contains(clip.cameraPosition)) cameras.append(clip.cameraPosition);
        std::sort(cameras.begin(), cameras.end(),
                  [](CameraPosition a, CameraPosition b) { return int(a) < int(b); });
        if (options.camera && !cameras.contains(*options.camera)) cameras.append(*options.camera);
        _camera->clear();
        _camera->setVisible(cameras.size() >= 2);
        _camera->addItem(l10n.clipsCameraAll());
        for (CameraPosition camera : cameras) {
            _camera->addItem(cameraLabel(l10n, camera), int(CameraPosition::Value(camera)));
            if (options.camera && *options.camera == camera) _camera->setCurrentIndex(_camera->count() - 1);
        }
    } else {
        const std::pair<ClipFolderFilter, QString> folders[] = {
            {ClipFolderFilter::all, QStringLiteral("all")},
            {ClipFolderFilter::recent, QStringLiteral("recent")},
            {ClipFolderFilter::saved, QStringLiteral("saved")},
            {ClipFolderFilter::sentry, QStringLiteral("sentry")},
            {ClipFolderFilter::other, QStringLiteral("other")}};
        const QString labels[] = {l10n.clipsFolderAll(), l10n.clipsFolderRecent(), l10n.clipsFolderSaved(),
                                  l10n.clipsFolderSentry(), l10n.clipsFolderOther()};
        for (int i = 0; i < 5; ++i) {
            const qsizetype n = count(folders[i].first);
            if (folders[i].first == ClipFolderFilter::other && n == 0) continue;
            auto* b = chip(QStringLiteral("folder-") + folders[i].second, _folderRow);
            b->setText(label(labels[i], n));
            b->setChecked(options.folder == folders[i].first);
            const ClipFolderFilter value = folders[i].first;
            connect(b, &QPushButton::clicked, b, [value] { viewOptions().setFolder(value); });
            _folderChips->addWidget(b);
        }
    }
}
