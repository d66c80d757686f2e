#include "widgets/about/settings_views.h"

#include <QDebug>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/settings_providers.h"
#include "providers/telemetry_providers.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/external_links.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/common/switch_button.h"
#include "widgets/common/ui.h"

namespace {

constexpr const char* kBundleName = "velmora-diagnostics.txt";

// A title with a switch at its right and a muted explanation below.
QWidget* switchRow(const QString& title, const QString& body, SwitchButton* toggle, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* top = new QHBoxLayout();
    auto* heading = ui::label(title, ui::TextStyle::bodyStrong, QString(), row);
    heading->setWordWrap(true);
    heading->setBuddy(toggle);
    top->addWidget(heading, 1);
    toggle->setParent(row);
    toggle->setAccessibleDescription(body);
    top->addWidget(toggle, 0, Qt::AlignTop);
    column->addLayout(top);
    auto* text = ui::label(body, ui::TextStyle::small, QStringLiteral("secondary"), row);
    text->setWordWrap(true);
    column->addWidget(text);
    return row;
}

// Shows the loaded flag; off and disabled while loading, off after an error.
void showFlag(SwitchButton* toggle, bool loading, bool on) {
    const QSignalBlocker quiet(toggle);
    toggle->setEnabled(!loading);
    toggle->setChecked(!loading && on);
}

QCoro::Task<void> settleChange(QPointer<QWidget> owner, bool* changing, std::function<void()> render,
                               QCoro::Task<void> change) {
    std::exception_ptr failure;
    try {
        co_await change;
    } catch (...) {
        failure = std::current_exception();
    }
    if (owner) {
        *changing = false;
        render();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::optional<QString> pickDiagnosticsBundlePath(const QString& title, const QString& start) {
    const QString chosen = QFileDialog::getSaveFileName(nullptr, title, start, QString(), nullptr,
                                                        QFileDialog::DontConfirmOverwrite);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

const state::Provider<ExportPathPicker> exportPathPickerProvider(
    QStringLiteral("exportPathPicker"), [](state::Ref&) -> ExportPathPicker {
        return [](QString title) -> QCoro::Task<std::optional<QString>> {
            const QString start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
                                  QLatin1Char('/') + QLatin1String(kBundleName);
            co_return pickDiagnosticsBundlePath(title, start);
        };
    });

const state::Provider<FolderOpener> folderOpenerProvider(QStringLiteral("folderOpener"),
                                                         [](state::Ref&) -> FolderOpener {
                                                             return [](QString folder) -> QCoro::Task<void> {
                                                                 external_links::openFolderInFileManager(
                                                                     folder);
                                                                 co_return;
                                                             };
                                                         });

CoreFlagToggle::CoreFlagToggle(QWidget* parent, const QString& switchName, const QString& title,
                               const QString& body, const state::FutureProvider<bool>& flag, Change change,
                               const QString& what)
    : QWidget(parent), _flag(flag) {
    _switch = new SwitchButton(title, this);
    _switch->setObjectName(switchName);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(switchRow(title, body, _switch, this));
    connect(_switch, &QCheckBox::toggled, this, [this, change = std::move(change), what](bool on) {
        _changing = true;
        _switch->setEnabled(false);
        auto changing = change(on);
        async::fireAndForget(settleChange(
                                 this, &_changing, [this] { render(); }, std::move(changing)),
                             what);
    });
    _subscription = state::ProviderScope::root().listen(_flag, [this](const auto*, const auto&) { render(); },
                                                        {.fireImmediately = true});
}

void CoreFlagToggle::render() {
    if (_changing) return;
    const auto value = state::ProviderScope::root().read(_flag);
    showFlag(_switch, value.isLoading(), !value.hasError() && value.valueOr(false));
}

TelemetryToggle::TelemetryToggle(QWidget* parent)
    : CoreFlagToggle(
          parent, QStringLiteral("telemetrySwitch"), AppLocalizations::of().settingsTelemetryTitle(),
          AppLocalizations::of().settingsTelemetryBody(), telemetryEnabledProvider,
          [](bool on) { return usage_statistics::changeFromSwitch(state::ProviderScope::root(), on); },
          QStringLiteral("Usage statistics switch")) {
    setObjectName(QStringLiteral("telemetryToggle"));
}

ApproximatePreviewToggle::ApproximatePreviewToggle(QWidget* parent)
    : CoreFlagToggle(
          parent, QStringLiteral("approximatePreviewSwitch"),
          AppLocalizations::of().approxPreviewSettingTitle(),
          AppLocalizations::of().approxPreviewSettingBody(), approximatePreviewEnabledProvider,
          [](bool on) { return changeApproximatePreviews(state::ProviderScope::root(), on); },
          QStringLiteral("Approximate preview switch")) {
    setObjectName(QStringLiteral("approximatePreviewToggle"));
}

DiagnosticLoggingToggle::DiagnosticLoggingToggle(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("diagnosticLoggingToggle"));
    const AppLocalizations& m = AppLocalizations::of();
    _switch = new SwitchButton(m.diagnosticLoggingTitle(), this);
    _switch->setObjectName(QStringLiteral("diagnosticLoggingSwitch"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(switchRow(m.diagnosticLoggingTitle(), m.diagnosticLoggingBody(), _switch, this));
    auto* buttons = new QBoxLayout(QBoxLayout::LeftToRight);
    buttons->setSpacing(8);
    _showFolder = ui::button(m.diagnosticLoggingShowFolder(), QStringLiteral("outlined"), this);
    _showFolder->setObjectName(QStringLiteral("diagnosticLoggingShowFolder"));
    _showFolder->setIcon(icons::icon(IconKind::folder, AppTheme::current().accent()));
    _export = ui::button(m.diagnosticLoggingExport(), QStringLiteral("outlined"), this);
    _export->setObjectName(QStringLiteral("diagnosticLoggingExport"));
    _export->setIcon(icons::icon(IconKind::document, AppTheme::current().accent()));
    // Side by side while they fit the about dialog's column, one below the other in the longer languages,
    // so that the column never grows past its scroll area.
    constexpr int kColumn = 460;
    _showFolder->ensurePolished();
    _export->ensurePolished();
    if (_showFolder->sizeHint().width() + buttons->spacing() + _export->sizeHint().width() > kColumn)
        buttons->setDirection(QBoxLayout::TopToBottom);
    buttons->addWidget(_showFolder, 0, Qt::AlignLeft);
    buttons->addWidget(_export, 0, Qt::AlignLeft);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(_switch, &QCheckBox::toggled, this, [this](bool on) {
        // One change at a time: the switch waits until the first one is written.
        _changing = true;
        _switch->setEnabled(false);
        async::fireAndForget(change(on), QStringLiteral("Diagnostic logging switch"));
    });
    connect(_showFolder, &QPushButton::clicked, this,
            [this] { async::fireAndForget(showFolder(), QStringLiteral("Show log folder")); });
    connect(_export, &QPushButton::clicked, this,
            [this] { async::fireAndForget(exportBundle(), QStringLiteral("Export diagnostics")); });
    auto& root = state::ProviderScope::root();
    _subscription = root.listen(diagnosticLoggingEnabledProvider,
                                [this](const auto*, const auto&) { render(); }, {.fireImmediately = true});
    // Read afresh each time the dialog opens: the setting may have changed elsewhere.
    async::fireAndForget(state::notifierOf(root, diagnosticLoggingEnabledProvider).reload(),
                         QStringLiteral("Diagnostic logging flag"));
}

void DiagnosticLoggingToggle::render() {
    if (_changing) return;
    const auto value = state::ProviderScope::root().read(diagnosticLoggingEnabledProvider);
    showFlag(_switch, value.isLoading(), value.valueOr(false));
}

void DiagnosticLoggingToggle::tell(const QString& message) {
    if (auto* host = SnackBarHost::of(this)) host->showMessage(message);
}

QCoro::Task<void> DiagnosticLoggingToggle::change(bool enabled) {
    QPointer<DiagnosticLoggingToggle> self(this);
    QPointer<SnackBarHost> host = SnackBarHost::of(this);
    auto& root = state::ProviderScope::root();
    bool stored = false;
    try {
        stored = co_await state::notifierOf(root, diagnosticLoggingEnabledProvider).setEnabled(enabled);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Diagnostic logging switch failed: ") +
                                  async::describeException(std::current_exception());
    }
    if (!stored && self && host) host->showMessage(AppLocalizations::of().diagnosticLoggingNotSaved());
    if (self) {
        _changing = false;
        render();
    }
}

QCoro::Task<void> DiagnosticLoggingToggle::showFolder() {
    QPointer<DiagnosticLoggingToggle> self(this);
    QPointer<SnackBarHost> host = SnackBarHost::of(this);
    auto& root = state::ProviderScope::root();
    auto backend = root.read(diagnosticLoggingBackendProvider);
    auto opener = root.read(folderOpenerProvider);
    bool failed = false;
    try {
        const QString folder = co_await backend->logDirectory();
        co_await opener(folder);
    } catch (...) {
        failed = true;
    }
    if (failed && self && host) host->showMessage(AppLocalizations::of().diagnosticLoggingOpenFailed());
}

QCoro::Task<void> DiagnosticLoggingToggle::exportBundle() {
    QPointer<DiagnosticLoggingToggle> self(this);
    QPointer<SnackBarHost> host = SnackBarHost::of(this);
    auto& root = state::ProviderScope::root();
    auto backend = root.read(diagnosticLoggingBackendProvider);
    auto pick = root.read(exportPathPickerProvider);
    const std::optional<QString> path = co_await pick(AppLocalizations::of().diagnosticLoggingExport());
    if (!path) co_return;
    QString error;
    try {
        co_await backend->exportBundle(*path);
    } catch (...) {
        error = async::describeException(std::current_exception());
    }
    if (!self || !host) co_return;
    const AppLocalizations& m = AppLocalizations::of();
    host->showMessage(error.isEmpty() ? m.diagnosticLoggingExported(*path)
                                      : m.diagnosticLoggingExportFailed(error));
}

AnalyticsConsentCard::AnalyticsConsentCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("analyticsConsentCard"));
    setProperty("consentCard", true);
    accessibility::setRole(this, QAccessible::Grouping);
    const AppLocalizations& m = AppLocalizations::of();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(24, 14, 24, 16);
    row->setSpacing(16);
    row->addWidget(ui::iconLabel(IconKind::info, AppTheme::current().accent(), 24, this), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    _title = ui::label(m.analyticsConsentTitle(), ui::TextStyle::bodyStrong, QString(), this);
    _body = ui::label(m.analyticsConsentBody(), ui::TextStyle::small, QString(), this);
    _body->setWordWrap(true);
    texts->addWidget(_title);
    texts->addWidget(_body);
    row->addLayout(texts, 1);
    _decline = ui::button(m.analyticsConsentDecline(), QStringLiteral("text"), this);
    _decline->setObjectName(QStringLiteral("analyticsConsentDecline"));
    _accept = ui::button(m.analyticsConsentAccept(), QStringLiteral("filled"), this);
    _accept->setObjectName(QStringLiteral("analyticsConsentAccept"));
    row->addWidget(_decline, 0, Qt::AlignVCenter);
    row->addWidget(_accept, 0, Qt::AlignVCenter);
    setAccessibleName(m.analyticsConsentTitle());
    for (auto [button, share] : {std::pair{_decline, false}, std::pair{_accept, true}}) {
        connect(button, &QPushButton::clicked, this, [this, shared = share] {
            if (_answering) return;
            setAnswering(true);
            QPointer<AnalyticsConsentCard> self(this);
            auto answer = [](QPointer<AnalyticsConsentCard> card, bool choice) -> QCoro::Task<void> {
                co_await usage_statistics::answerConsent(state::ProviderScope::root(), choice);
                if (card) card->setAnswering(false);
            };
            async::fireAndForget(answer(self, shared), QStringLiteral("Usage statistics answer"));
        });
    }
    hide();
    _subscription = state::ProviderScope::root().listen(analyticsChoiceMadeProvider,
                                                        [this](const auto*, const auto&) { render(); },
                                                        {.fireImmediately = true});
}

// Both buttons wait while an answer is on its way, so a second click is never silently lost.
void AnalyticsConsentCard::setAnswering(bool answering) {
    _answering = answering;
    _decline->setEnabled(!answering);
    _accept->setEnabled(!answering);
}

void AnalyticsConsentCard::render() {
    const auto made = state::ProviderScope::root().read(analyticsChoiceMadeProvider);
    // Nothing until the first answer is read or when it cannot be read, so the card never flickers
    // on; a re-read keeps the last answer meanwhile.
    setVisible(!made.hasError() && made.hasValue() && !*made.value());
}
