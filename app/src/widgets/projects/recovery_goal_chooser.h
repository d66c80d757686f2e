#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QRadioButton;

// The three-way choice of a recovery goal. The checked chip is the goal: its owner hears of every
// change and may set the goal shown.
class RecoveryGoalChooser : public QWidget {
    Q_OBJECT
  public:
    static const QStringList& goals();

    RecoveryGoalChooser(QString selectedIntent, std::function<void(const QString&)> onChanged,
                        QWidget* parent = nullptr);

    void setSelectedIntent(const QString& intent);
    QRadioButton* chip(const QString& intent) const;

  private:
    QString _selected;
    bool _pressedChosen = false;
    std::function<void(const QString&)> _onChanged;
    QList<QRadioButton*> _chips;
};
