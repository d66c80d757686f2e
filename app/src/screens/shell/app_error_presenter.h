#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "state/provider_container.h"

// An invisible view that takes the application state's error message and hands it on once,
// after the frame in which it was set.
class AppErrorPresenter : public QWidget {
    Q_OBJECT
  public:
    using OnError = std::function<void(QWidget* context, const QString& message)>;

    explicit AppErrorPresenter(OnError onError, QWidget* parent = nullptr);

    // One build: registers a post-frame callback when a message is set. Changes of the message
    // build it; an owner may build it again, and the message is still presented once.
    void rebuild();

  private:
    void build(const std::optional<QString>& message);

    OnError _onError;
    state::ProviderSubscription _message;
};
