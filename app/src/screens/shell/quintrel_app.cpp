#include "screens/shell/quintrel_app.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/clock_provider.h"
#include "providers/locale_provider.h"
#include "providers/update_check_provider.h"
#include "screens/shell/main_window.h"
#include "services/application/legacy_app_cleanup_service.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "theme/theme_animator.h"
#include "utils/date_format.h"
#include "widgets/about/legacy_app_cleanup_dialog.h"
#include "widgets/about/update_dialog.h"

using namespace std::chrono_literals;

QuintrelApp::QuintrelApp() : _container(state::ProviderScope::root()) {
    _clock = _container.read(clockProvider);
    // The screens take their texts from the catalogue as they are built, so the language comes first.
    const QLocale initial = resolveLocale(_container.read(localeProvider));
    QLocale::setDefault(initial);
    date_format::setFormattingLocale(_localeTag(initial));
    AppLocalizations::setCurrentLocale(_localeTag(initial));
    _locale = initial;
    // The screens take their icon colours from the theme as they are built, so the theme comes first too.
    AppTheme::setCurrent(AppTheme::forBrightness(systemBrightness()));
    _window = new MainWindow();
    _navigator = _window;
    applyBrightness(systemBrightness(), false);
    _localeSubscription =
        _container.listen(localeProvider,
                          [this](const std::optional<QLocale>*, const std::optional<QLocale>& stored) {
                              applyLocale(resolveLocale(stored));
                          },
                          {.fireImmediately = true});
    qApp->installEventFilter(this);
    initState();
}

QuintrelApp::~QuintrelApp() {
    qApp->removeEventFilter(this);
    if (_toolkitTranslator) QCoreApplication::removeTranslator(_toolkitTranslator.get());
    delete _window;
}

QString QuintrelApp::appTitle(const QLocale&) { return AppLocalizations::of().appTitle(); }

void QuintrelApp::show() { _window->showFitted(); }

void QuintrelApp::initState() {
    if (_postFrameRegistered) return;
    _postFrameRegistered = true;
    // The first frame is the window's first paint, which happens only once it is exposed.
    _window->installEventFilter(this);
}

void QuintrelApp::runPostFrameStep() {
    // After the first frame: both checks run side by side and nothing waits for them.
    async::afterFrame(this, [this] {
        QPointer<QuintrelApp> self(this);
        async::fireAndForget(_checkForUpdates(self), QStringLiteral("Update check"));
        async::fireAndForget(_checkLegacyApp(self), QStringLiteral("Former-application check"));
    });
}

void QuintrelApp::applyLocale(const QLocale& locale) {
    const bool changed = _localeTag(locale) != _localeTag(_locale);
    _locale = locale;
    QLocale::setDefault(locale);
    date_format::setFormattingLocale(_localeTag(locale));
    AppLocalizations::setCurrentLocale(_localeTag(locale));
    if (_toolkitTranslator) {
        QCoreApplication::removeTranslator(_toolkitTranslator.get());
        _toolkitTranslator.reset();
    }
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator.get());
        _toolkitTranslator = std::move(translator);
    } else {
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(qApp, &change);
    }
    _window->setLocale(locale);
    _window->setWindowTitle(appTitle(locale));
    if (changed) _window->rebuildContent();
}

void QuintrelApp::applyBrightness(Brightness brightness, bool animate) {
    _brightness = brightness;
    const AppTheme theme = AppTheme::forBrightness(brightness);
    auto apply = [this, theme] {
        AppTheme::setCurrent(theme);
        _window->setPalette(theme.palette());
        qApp->setStyleSheet(theme.styleSheet());
    };
    if (animate) {
        ThemeAnimator::crossFade(_window, apply);
    } else {
        apply();
    }
}

bool QuintrelApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && event->type() == QEvent::Paint && !_firstFramePainted) {
        _firstFramePainted = true;
        _window->removeEventFilter(this);
        runPostFrameStep();
    }
    if (watched == qApp &&
        (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
        const Brightness system = systemBrightness();
        if (system != _brightness) applyBrightness(system, true);
    }
    return QObject::eventFilter(watched, event);
}

QCoro::Task<void> QuintrelApp::_checkForUpdates(QPointer<QuintrelApp> self) {
    if (!self) co_return;
    auto& container = self->_container;
    auto clock = self->_clock;
    auto notifier = state::notifierHandleOf(container, updateCheckProvider);
    co_await notifier->checkForUpdates();
    co_await clock->sleep(500ms);
    if (!self) co_return;
    const UpdateCheckState update = self->_container.read(updateCheckProvider);
    QPointer<MainWindow> navigator = self->_navigator;
    if (update.hasChecked && update.updateAvailable && !update.userDismissed && update.latestVersion &&
        navigator) {
        UpdateDialog::show(navigator, *update.latestVersion);
    }
}

QCoro::Task<void> QuintrelApp::_checkLegacyApp(QPointer<QuintrelApp> self) {
    if (!self) co_return;
    auto clock = self->_clock;
    const std::optional<QString> path = co_await LegacyAppCleanupService::instance().findLegacyApp();
    if (!path || !self) co_return;
    co_await clock->sleep(800ms);
    if (!self) co_return;
    QPointer<MainWindow> navigator = self->_navigator;
    if (navigator) co_await LegacyAppCleanupDialog::show(navigator, *path);
}
