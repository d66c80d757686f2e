#include "widgets/tesla/tesla_login_web_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <stdexcept>

#include "app_localizations.h"
#include "async/shared_future.h"
#include "widgets/common/icons.h"
#include "widgets/common/ui.h"

namespace {

// Console lines of the page may carry session data: they stay out of our logs.
class QuietPage : public QWebEnginePage {
  public:
    using QWebEnginePage::QWebEnginePage;

  protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                  const QString&) override {}
};

class LoginWidget : public QWidget {
  public:
    std::function<void(std::optional<QString>)> closed;
    // The failure the window shows instead of the page, if any.
    std::function<std::optional<QString>()> shownFailure;

  protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (closed) closed(shownFailure ? shownFailure() : std::nullopt);
    }
};

// Failures that mean the page never arrived, as opposed to a page the site sent with an error status.
bool unreachable(const QWebEngineLoadingInfo& info) {
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return false;
    // -3 is an aborted load: a newer navigation replaced it.
    if (info.errorCode() == -3) return false;
    switch (info.errorDomain()) {
        case QWebEngineLoadingInfo::ConnectionErrorDomain:
        case QWebEngineLoadingInfo::CertificateErrorDomain:
        case QWebEngineLoadingInfo::DnsErrorDomain:
        case QWebEngineLoadingInfo::InternalErrorDomain:
            return true;
        default:
            return false;
    }
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
               b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

// The window opens centred over the application's window (the one behind the sign-in prompt), inside that
// window's screen; without one, centred on the primary screen.
void placeOverApplication(QWidget* window) {
    QWidget* anchor = QApplication::activeWindow();
    while (anchor && anchor->parentWidget()) anchor = anchor->parentWidget()->window();
    if (!anchor)
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top != window && top->isVisible() && !top->isMinimized() && top->isWindow()) {
                anchor = top;
                break;
            }
    QScreen* screen = anchor ? anchor->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame is not there before the window is shown: the application's window has the same one.
    const QMargins frame = anchor ? QMargins(anchor->geometry().left() - anchor->frameGeometry().left(),
                                             anchor->geometry().top() - anchor->frameGeometry().top(),
                                             anchor->frameGeometry().right() - anchor->geometry().right(),
                                             anchor->frameGeometry().bottom() - anchor->geometry().bottom())
                                  : QMargins();
    const QRect placed = teslaLoginWindowPlacement(
        window->size(), screen->availableGeometry(),
        anchor ? std::optional<QRect>(anchor->frameGeometry()) : std::nullopt, frame);
    window->resize(placed.size());
    window->move(placed.topLeft());
}

class WebEngineLoginWindow : public TeslaLoginWindow {
  public:
    WebEngineLoginWindow(const TeslaLoginWindowConfig& config, const QUrl& signInUrl) : _origin(signInUrl) {
        _widget = new LoginWidget;
        _widget->setAttribute(Qt::WA_DeleteOnClose, false);
        _widget->setWindowTitle(config.title);
        _widget->setAccessibleName(config.title);
        _widget->resize(config.width, config.height);
        _profile = new QWebEngineProfile(QStringLiteral("tesla_login"), _widget);
        _profile->setPersistentStoragePath(config.userDataFolder);
        _profile->setCachePath(QDir(config.userDataFolder).filePath(QStringLiteral("cache")));
        _profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        _profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        _view = new QWebEngineView(_widget);
        _view->setAccessibleName(config.title);
        _page = new QuietPage(_profile, _view);
        _view->setPage(_page);
        _stack = new QStackedLayout(_widget);
        _stack->setContentsMargins(0, 0, 0, 0);
        _stack->addWidget(_view);
        // Our own page instead of the engine's raw error page when the site cannot be reached.
        QObject::connect(_page, &QWebEnginePage::loadingChanged, _widget,
                         [this](const QWebEngineLoadingInfo& info) {
                             if (unreachable(info)) {
                                 // Built only when needed: a sign-in that works never shows it.
                                 if (_stack->count() < 2) _stack->addWidget(unreachablePanel());
                                 _stack->setCurrentIndex(1);
                                 if (_notice) _notice(AppLocalizations::of().teslaLoginPageUnreachable());
                             } else if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
                                 if (_stack->currentIndex() == 1 && _notice) _notice(std::nullopt);
                                 _stack->setCurrentIndex(0);
                             }
                         });
        _widget->shownFailure = [this]() -> std::optional<QString> {
            if (_stack->count() < 2 || _stack->currentIndex() != 1) return std::nullopt;
            return AppLocalizations::of().teslaLoginPageUnreachable();
        };
        placeOverApplication(_widget);
        _widget->show();
    }
    ~WebEngineLoginWindow() override {
        if (!_widget) return;
        _widget->closed = nullptr;
        _widget->shownFailure = nullptr;
        // The page must go before its profile.
        delete _view;
        delete _widget;
    }

    void onClosed(std::function<void(std::optional<QString>)> callback) override {
        _widget->closed = std::move(callback);
    }
    void onNotice(std::function<void(std::optional<QString>)> callback) override {
        _notice = std::move(callback);
    }
    void load(const QUrl& url) override {
        _requested = url;
        _page->load(url);
    }

    QCoro::Task<QString> runScript(QString script) override {
        QPointer<QWebEnginePage> page = _page;
        if (!page || !_widget || !_widget->isVisible())
            throw std::runtime_error("the sign-in window is closed");
        // The token is read only from the configured sign-in site.
        if (!sameOrigin(page->url(), _origin))
            throw std::runtime_error("the page is not on the sign-in site");
        async::Completer<QString> result;
        QObject::connect(page, &QObject::destroyed, [result]() mutable {
            result.fail(std::make_exception_ptr(std::runtime_error("the sign-in window is closed")));
        });
        // Answered from the event loop, not from inside the page's callback: what the answer sets off
        // (a finished sign-in) takes the page down.
        page->runJavaScript(script, [result](const QVariant& value) mutable {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [result, text = value.toString()]() mutable { result.complete(text); }, Qt::QueuedConnection);
        });
        co_return co_await result.future();
    }

    void close() override {
        if (_widget) _widget->close();
    }

  private:
    QWidget* unreachablePanel() {
        const AppLocalizations& m = AppLocalizations::of();
        auto* panel = new QWidget(_widget);
        panel->setObjectName(QStringLiteral("teslaSignInUnreachable"));
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(40, 40, 40, 40);
        column->setSpacing(16);
        column->addStretch(1);
        column->addWidget(ui::iconLabel(IconKind::errorCircle, QColor(0x9e, 0x9e, 0x9e), 48, panel), 0,
                          Qt::AlignHCenter);
        auto* text = ui::paragraph(m.teslaLoginPageUnreachable(), ui::TextStyle::body, QString(), panel);
        text->setObjectName(QStringLiteral("teslaSignInUnreachableText"));
        column->addWidget(text);
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        auto* cancel = ui::button(m.commonCancel(), QStringLiteral("text"), panel);
        cancel->setObjectName(QStringLiteral("teslaSignInGiveUp"));
        QObject::connect(cancel, &QPushButton::clicked, panel, [this] {
            if (_widget) _widget->close();
        });
        buttons->addWidget(cancel);
        auto* again = ui::button(m.commonTryAgain(), QStringLiteral("filled"), panel);
        again->setObjectName(QStringLiteral("teslaSignInTryAgain"));
        again->setDefault(true);
        QObject::connect(again, &QPushButton::clicked, panel, [this] {
            _stack->setCurrentIndex(0);
            _page->load(_requested.isValid() ? _requested : _origin);
        });
        buttons->addWidget(again);
        buttons->addStretch(1);
        column->addLayout(buttons);
        column->addStretch(2);
        return panel;
    }

    std::function<void(std::optional<QString>)> _notice;
    QUrl _origin;
    QUrl _requested;
    QStackedLayout* _stack = nullptr;
    QPointer<LoginWidget> _widget;
    QWebEngineProfile* _profile = nullptr;
    QWebEngineView* _view = nullptr;
    QuietPage* _page = nullptr;
};

}  // namespace

QCoro::Task<bool> WebEngineLoginPlatform::isAvailable() { co_return true; }

std::unique_ptr<TeslaLoginWindow> WebEngineLoginPlatform::createWindow(const TeslaLoginWindowConfig& config,
                                                                       const QUrl& signInUrl) {
    return std::make_unique<WebEngineLoginWindow>(config, signInUrl);
}

QCoro::Task<void> WebEngineLoginPlatform::clearAll(QString userDataFolder) {
    QDir folder(userDataFolder);
    if (folder.exists() && !folder.removeRecursively())
        throw std::runtime_error("could not remove " + userDataFolder.toStdString());
    co_return;
}

std::shared_ptr<DesktopTeslaLoginWebViewHost> makeDesktopTeslaLoginHost() {
    return std::make_shared<DesktopTeslaLoginWebViewHost>(std::make_shared<WebEngineLoginPlatform>());
}
