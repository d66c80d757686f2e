#pragma once

#include <QList>
#include <QModelIndex>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "models/recovered_clip.h"
#include "state/provider_container.h"
#include "workflows/clips/grid_actions.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QListView;
class QPushButton;
class QStackedLayout;
class QTimer;
class CardPrerenderer;
class ClipCardDelegate;
class ClipGridModel;
class FlowLayout;
class BadNewsEmptyState;
class MetadataTrustBanner;
class MlProgressBadge;

// The open project's clips as cards, flat or grouped by event, with the filters above them.
class ClipsGridScreen : public QWidget {
    Q_OBJECT
  public:
    explicit ClipsGridScreen(QWidget* parent = nullptr);

    QLabel* countLabel() const { return _count; }
    QListView* view() const { return _view; }
    ClipGridModel* model() const { return _model; }
    QPushButton* selectAllButton() const { return _selectAll; }
    QPushButton* exportButton() const { return _export; }
    QPushButton* recheckButton() const { return _recheckButton; }
    QPushButton* reconnectButton() const { return _reconnect; }
    QLabel* cachedResultsLabel() const { return _cached; }
    QCheckBox* groupSwitch() const { return _group; }
    QLabel* emptyLabel() const { return _empty; }
    QComboBox* cameraFilter() const { return _camera; }
    QLabel* encryptedBreakdownLabel() const { return _encryptedText; }
    // A card's tap waits out the double-click interval: a double tap opens the details instead.
    bool tapPending() const;

    // Flat grid: floor(width / 280); grouped: floor((width - 16) / 246); both 1 to 6.
    static int flatColumns(int width);
    static int groupedColumns(int width);

    void _toggleSelectAll(const ClipRows& clips);
    // Runs the action inside an admitted visit of the project's drive, behind the preparing dialog.
    QCoro::Task<void> _withRawAction(Project project, RawAction action);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* buildToolbar();
    static void keepPlace(QWidget* control, const QStringList& texts);
    QWidget* buildEncryptedBreakdown(QWidget* summary);
    QWidget* buildOriginRow();
    QWidget* buildFolderRow();
    QStackedLayout* buildContentStack();
    QWidget* buildGenericEmptyPage();
    QListView* buildGridView();
    void connectRecheck();
    void connectProviders();
    void onRowClicked(int row, Qt::KeyboardModifiers modifiers);
    void onRowReleased(int row);
    bool pressedBesideHeaderMark(const QModelIndex& index) const;
    void onRowDoubleClicked(int row);
    void runPendingTap();
    void openDetail(int row);
    void exportSelection();
    void reconnectRawSource();
    void watchProject(const std::optional<QString>& projectId);
    void renderClips();
    void watchEvents(bool grouped);
    void renderLaidOut();
    void renderToolbar();
    void renderFilters();
    void renderEmpty();
    void layoutCells();

    ClipGridModel* _model;
    ClipCardDelegate* _delegate;
    CardPrerenderer* _prerender;
    QListView* _view;
    QLabel* _count;
    QWidget* _encryptedBreakdown;
    QLabel* _encryptedText;
    QLabel* _selectedChip;
    QPushButton* _export;
    QPushButton* _recheckButton;
    QPushButton* _reconnect;
    QLabel* _cached;
    std::shared_ptr<ResultRecheck> _recheck;
    QPushButton* _selectAll;
    QPushButton* _repaired;
    QCheckBox* _group;
    QLabel* _pending;
    QWidget* _originRow;
    FlowLayout* _originChips;
    QComboBox* _camera;
    QWidget* _folderRow;
    FlowLayout* _folderChips;
    QLabel* _empty;
    QWidget* _emptyGeneric;
    QStackedLayout* _content;
    ClipRows _visible;
    struct AllSelected {
        ClipRows visible;
        QSet<QString> selection;
        bool all = false;
    };
    std::optional<AllSelected> _allSelected;
    std::optional<quint64> _pendingRevision;
    int _anchorRow = -1;
    Qt::KeyboardModifiers _pressModifiers;
    QPoint _pressPos;
    QTimer* _tapTimer;
    int _tapRow = -1;
    QString _tapClipId;
    Qt::KeyboardModifiers _tapModifiers;
    // When the card's tap was released, by the window system's clock (not the event loop's).
    quint64 _tapReleasedAt = 0;
    quint64 _lastReleaseAt = 0;
    quint64 _doubleClickAt = 0;
    // A tap that ran before the second press of its double click reached the grid (the event loop was
    // busy past the interval): the double click takes it back.
    struct AppliedTap {
        QString clipId;
        quint64 releasedAt = 0;
        QSet<QString> selectionBefore;
    };
    std::optional<AppliedTap> _appliedTap;
    std::vector<state::ProviderSubscription> _subscriptions;
    MlProgressBadge* _stats;
    MetadataTrustBanner* _trustBanner;
    QWidget* _badNewsSlot;
    QPointer<BadNewsEmptyState> _badNews;
    std::optional<QString> _trustProjectId;
    std::optional<state::ProviderSubscription> _trustSubscription;
    // Held while the grid is grouped by event.
    std::optional<state::ProviderSubscription> _events;
};
