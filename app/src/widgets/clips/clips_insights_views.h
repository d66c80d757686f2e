#pragma once

#include <QFrame>
#include <QPushButton>
#include <QToolButton>
#include <optional>
#include <vector>

#include "core_records.h"
#include "models/recovered_clip.h"
#include "services/clips/clips_insights.h"
#include "state/provider_container.h"
#include "widgets/common/overlay_dialog.h"

class QLabel;
class QVariantAnimation;
class QVBoxLayout;

// The toolbar's statistics button; a pulsing sparkle while the project's classifier runs.
class MlProgressBadge : public QToolButton {
    Q_OBJECT
  public:
    MlProgressBadge(const QString& label, QWidget* parent = nullptr);
    void setProjectId(std::optional<QString> projectId);
    bool pulsing() const { return _running; }

  private:
    void render();

    QString _label;
    std::optional<QString> _projectId;
    bool _running = false;
    QVariantAnimation* _pulse;
    std::optional<state::ProviderSubscription> _subscription;
};

// "View summary": counts of the clips in view and the classifier's progress.
class ScanStatsDialog : public OverlayDialog {
    Q_OBJECT
  public:
    static constexpr int kMaxWidth = 520;

    ScanStatsDialog(QWidget* context, QList<RecoveredClip> clips);

    // Label and value of every row shown, top to bottom.
    QList<std::pair<QString, QString>> rows() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void render();
    void fitToRows();

    RecoveryStats _stats;
    std::optional<QString> _projectId;
    QVBoxLayout* _rows;
    class QScrollArea* _scroll;
    std::optional<state::ProviderSubscription> _subscription;
};

// Takes the grid's place when nothing could be recovered.
class BadNewsEmptyState : public QWidget {
    Q_OBJECT
  public:
    BadNewsEmptyState(BadNewsKind kind, QString diagnosticSummary, QWidget* parent = nullptr);
    QPushButton* copyButton() const { return _copy; }
    QLabel* title() const { return _title; }

  private:
    QString _summary;
    QLabel* _title;
    QPushButton* _copy;
};

// Above the grid when the drive's file-system data cannot be fully trusted; the user may close it.
class MetadataTrustBanner : public QFrame {
    Q_OBJECT
  public:
    explicit MetadataTrustBanner(QWidget* parent = nullptr);
    void setTrust(const std::optional<core_bridge::ProjectMetadataTrust>& trust);
    QLabel* text() const { return _text; }
    QToolButton* closeButton() const { return _close; }

  private:
    void render();

    std::optional<core_bridge::ProjectMetadataTrust> _trust;
    MetadataTrustDismissal _dismissal;
    QLabel* _icon;
    QLabel* _text;
    QToolButton* _close;
};
