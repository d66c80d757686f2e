#pragma once

#include <QSet>
#include <QWidget>
#include <optional>

#include "state/provider_container.h"

// Invisible: while a project's clips are shown, asks a signed-out user once per project to sign in,
// and starts the encrypted assessment for a signed-in one.
class TeslaLoginAutoPrompt : public QWidget {
    Q_OBJECT
  public:
    explicit TeslaLoginAutoPrompt(QWidget* parent = nullptr);

    bool dialogOpen() const { return _dialogOpen; }
    const QSet<QString>& promptedProjects() const { return _promptedProjects; }

  private:
    void rebuild();
    // None while the count loads.
    std::optional<qint32> watchCount(bool unpreviewed, const QString& projectId);
    void _maybeShow(QString projectId, qint32 count, qint64 generation);

    QSet<QString> _promptedProjects;
    QSet<QString> _autoStartedProjects;
    std::optional<qint64> _lastSessionGeneration;
    bool _dialogOpen = false;
    QSet<QString> _watchedCounts;
    std::vector<state::ProviderSubscription> _subscriptions;
};
