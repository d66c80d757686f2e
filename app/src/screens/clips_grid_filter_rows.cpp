#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "screens/clips_grid_parts.h"
#include "screens/clips_grid_screen.h"
#include "theme/app_theme.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/common/flow_layout.h"
#include "widgets/common/icons.h"

namespace {

using clips_grid_parts::chip;
using clips_grid_parts::container;
using clips_grid_parts::isLiveSource;
using clips_grid_parts::recoverable;
using clips_grid_parts::viewOptions;

// The camera list marks the chosen entry with a check before its text; the others keep that room, so the
// texts stand in one column.
class CameraEntryDelegate : public QStyledItemDelegate {
  public:
    explicit CameraEntryDelegate(QComboBox* box) : QStyledItemDelegate(box), _box(box) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem item(option);
        initStyleOption(&item, index);
        item.features |= QStyleOptionViewItem::HasDecoration;
        item.decorationSize = QSize(kMark, kMark);
        if (index.row() == _box->currentIndex()) {
            item.icon = icons::icon(IconKind::checkCircleFilled, AppTheme::current().scheme().primary, kMark);
        } else {
            QPixmap blank(kMark, kMark);
            blank.fill(Qt::transparent);
            item.icon = QIcon(blank);
        }
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize text = QStyledItemDelegate::sizeHint(option, index);
        return QSize(text.width() + kMark + 12, std::max(text.height(), kMark) + 12);
    }

  private:
    static constexpr int kMark = 16;
    QComboBox* _box;
};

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
    _originRow->setObjectName(QStringLiteral("clipsGridOriginRow"));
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
    // A list below the box that holds every entry, not a menu laid over it that scrolls the first and last
    // entries out of sight.
    _camera->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
    _camera->setMaxVisibleItems(CameraPosition::unknown + 2);
    _camera->setItemDelegate(new CameraEntryDelegate(_camera));
    originColumn->addWidget(_camera, 0, Qt::AlignLeft);
    return _originRow;
}

QWidget* ClipsGridScreen::buildFolderRow() {
    _folderRow = new QWidget(this);
    _folderRow->setObjectName(QStringLiteral("clipsGridFolderRow"));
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
    // A chip counts what the list would show with it: the camera chosen below narrows it too.
    auto count = [&](auto filter) {
        return std::count_if(clips.begin(), clips.end(), [&](const RecoveredClip& clip) {
            return filter.matches(clip) && (!options.camera || clip.cameraPosition == *options.camera);
        });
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
            // Whether "Other" is offered does not depend on the camera.
            if (folders[i].first == ClipFolderFilter::other &&
                std::none_of(clips.begin(), clips.end(),
                             [&](const RecoveredClip& clip) { return folders[i].first.matches(clip); }))
                continue;
            auto* b = chip(QStringLiteral("folder-") + folders[i].second, _folderRow);
            b->setText(label(labels[i], n));
            b->setChecked(options.folder == folders[i].first);
            const ClipFolderFilter value = folders[i].first;
            connect(b, &QPushButton::clicked, b, [value] { viewOptions().setFolder(value); });
            _folderChips->addWidget(b);
        }
    }
}
