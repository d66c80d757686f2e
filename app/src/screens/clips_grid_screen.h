#pragma once

#include <QWidget>

#include "state/provider_container.h"

class QLabel;

// The open project's clips. For now it shows how many clips the project holds.
class ClipsGridScreen : public QWidget {
    Q_OBJECT
  public:
    explicit ClipsGridScreen(QWidget* parent = nullptr);
    QLabel* countLabel() const { return _count; }

  private:
    QLabel* _title;
    QLabel* _count;
    state::ProviderSubscription _subscription;
};
