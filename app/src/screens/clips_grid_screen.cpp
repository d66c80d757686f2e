#include "screens/clips_grid_screen.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "state/provider_scope.h"
#include "widgets/ui.h"

ClipsGridScreen::ClipsGridScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("clipsGridScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 24, 32, 24);
    column->setSpacing(8);
    _title = ui::label(QString(), ui::TextStyle::headline, QString(), this);
    _title->setObjectName(QStringLiteral("clipsGridTitle"));
    column->addWidget(_title);
    _count = ui::label(QString(), ui::TextStyle::body, QStringLiteral("secondary"), this);
    _count->setObjectName(QStringLiteral("clipsGridCount"));
    column->addWidget(_count);
    column->addStretch(1);
    _subscription = state::ProviderScope::root().listen(
        appStateProvider,
        [this](const AppState*, const AppState& s) {
            ui::setTextIfChanged(_title, s.selectedProject ? s.selectedProject->name : QString());
            ui::setTextIfChanged(_count, AppLocalizations::of().sidebarClipsFound() + QStringLiteral(": ") +
                                             QString::number(s.recoveredClips.size()));
        },
        {.fireImmediately = true});
}
