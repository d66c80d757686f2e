/*
 * Offers the recovery goals as a row of exclusive radio buttons and reports the user's choice
 * through a callback. Goals, labels and chips share one index, so their order has to agree. The
 * stored selection separates user changes from those made by the owner: setSelectedIntent()
 * updates it before checking a chip, and the toggle handler stays silent when the goal already
 * matches.
 */
#include "widgets/projects/recovery_goal_chooser.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>
#include <utility>

#include "app_localizations.h"
#include "widgets/common/ui.h"

// These strings are the intent values handed to the callback, and their order fixes the order of
// the chips.
const QStringList& RecoveryGoalChooser::goals() {
    static const QStringList all{QStringLiteral("deleted_files"), QStringLiteral("damaged_visible_files"),
                                 QStringLiteral("everything")};
    return all;
}

RecoveryGoalChooser::RecoveryGoalChooser(QString selectedIntent,
                                         std::function<void(const QString&)> onChanged, QWidget* parent)
    : QWidget(parent), _selected(std::move(selectedIntent)), _onChanged(std::move(onChanged)) {
    setObjectName(QStringLiteral("recoveryGoalChooser"));
    const AppLocalizations& m = AppLocalizations::of();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* title = ui::label(m.recoveryGoalTitle(), ui::TextStyle::small, QString(), this);
    column->addWidget(title);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    // Must follow the order of goals(): index 1 pairs "damaged_visible_files" with the damaged
    // label.
    const QStringList labels{m.recoveryGoalDeleted(), m.recoveryGoalDamaged(), m.recoveryGoalEverything()};
    for (int i = 0; i < goals().size(); ++i) {
        auto* chip = new QRadioButton(labels[i], this);
        chip->setObjectName(QStringLiteral("goal_") + goals()[i]);
        chip->setProperty("choiceChip", true);
        chip->setAccessibleName(labels[i]);
        chip->setCursor(Qt::PointingHandCursor);
        const QString goal = goals()[i];
        // A chip that becomes checked reports its goal, whether by mouse, key or an accessibility
        // action; the checked chip is the goal chosen.
        connect(chip, &QRadioButton::toggled, this, [this, goal](bool on) {
            if (!on || goal == _selected) return;
            _selected = goal;
            if (_onChanged) _onChanged(goal);
        });
        // A press on the chip already chosen reports too; none can be switched off.
        connect(chip, &QRadioButton::pressed, this, [this, goal] { _pressedChosen = goal == _selected; });
        connect(chip, &QRadioButton::clicked, this, [this, goal] {
            // Pressing another chip leaves the flag false, so its toggle reports and this click
            // adds no second report. Pressing the chosen chip causes no toggle, so the click
            // reports instead. The exchange clears the flag for the next press.
            if (std::exchange(_pressedChosen, false) && goal == _selected && _onChanged) _onChanged(goal);
        });
        _chips.append(chip);
        row->addWidget(chip);
    }
    row->addStretch(1);
    column->addLayout(row);
    auto* hint =
        ui::label(m.recoveryGoalImmutableHint(), ui::TextStyle::small, QStringLiteral("secondary"), this);
    hint->setWordWrap(true);
    column->addWidget(hint);
    title->setBuddy(_chips.first());
    setSelectedIntent(_selected);
}

void RecoveryGoalChooser::setSelectedIntent(const QString& intent) {
    // Stored first, so the toggle that follows is not reported back to the owner. An unknown
    // intent is stored too, but the checked chip stays as it is.
    _selected = intent;
    for (int i = 0; i < _chips.size(); ++i) {
        if (goals()[i] == intent) _chips[i]->setChecked(true);
    }
}

QRadioButton* RecoveryGoalChooser::chip(const QString& intent) const {
    // An intent outside goals() gives null, so callers with arbitrary text must test the result.
    const auto index = goals().indexOf(intent);
    return index < 0 ? nullptr : _chips[index];
}
