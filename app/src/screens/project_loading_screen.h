/*
 * Declares the screen shown while a project opens and the banner it holds for the check of deleted
 * clips. The banner gets its poll function, cancel callback and interval from outside, so it can
 * run on any source of progress; the screen supplies the native one.
 */
#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core_records.h"
#include "state/provider_container.h"

class QLabel;
class QProgressBar;
class QPushButton;
namespace async {
class TimerHandle;
}

using DeletedValidationProgress = core_bridge::DeletedValidationProgress;
using DeletedValidationPoll =
    std::function<std::optional<DeletedValidationProgress>(const QString& projectId)>;

// Progress of the core's check of a project's deleted clips, polled while the project opens.
class DeletedValidationBanner : public QWidget {
    Q_OBJECT
  public:
    DeletedValidationBanner(QString projectId, std::function<void()> onCancel, DeletedValidationPoll poll,
                            std::chrono::milliseconds interval, int paddingTop = 16,
                            QWidget* parent = nullptr);
    // Defined in the source file because destroying the unique_ptr needs the full TimerHandle
    // type, which is only declared here.
    ~DeletedValidationBanner() override;

    const std::optional<DeletedValidationProgress>& shown() const { return _shown; }
    int rebuildCount() const { return _rebuilds; }
    QLabel* lineLabel() const { return _line; }
    QLabel* indexingLabel() const { return _indexing; }
    QProgressBar* bar() const { return _bar; }
    QPushButton* cancelButton() const { return _cancel; }

  private:
    void tick();
    void render();

    QString _projectId;
    std::function<void()> _onCancel;
    DeletedValidationPoll _poll;
    // The last polled value; empty while the banner is hidden.
    std::optional<DeletedValidationProgress> _shown;
    std::unique_ptr<async::TimerHandle> _timer;
    // Counts redraws caused by a changed value, without the first one.
    int _rebuilds = 0;
    QLabel* _line;
    QLabel* _indexing;
    QProgressBar* _bar;
    QPushButton* _cancel;
};

// Fills the main area while a project opens.
class ProjectLoadingScreen : public QWidget {
    Q_OBJECT
  public:
    explicit ProjectLoadingScreen(QWidget* parent = nullptr);

    static std::optional<DeletedValidationProgress> _nativePoll(const QString& projectId);

    DeletedValidationBanner* banner() const { return _banner; }
    QLabel* messageLabel() const { return _message; }
    QLabel* nameLabel() const { return _name; }

  private:
    void render(const struct AppState& state);

    QLabel* _name;
    QLabel* _message;
    // A Qt child of the screen, deleted and replaced when the project changes; null while none is
    // selected.
    DeletedValidationBanner* _banner = nullptr;
    // The id the current banner was built for, compared in render to decide whether to keep it.
    QString _bannerProject;
    state::ProviderSubscription _subscription;
};
