#include "widgets/tesla_login_web_window.h"

#include <QCloseEvent>
#include <QDir>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <stdexcept>

#include "async/shared_future.h"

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
    std::function<void()> closed;

  protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (closed) closed();
    }
};

bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
               b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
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
        auto* layout = new QVBoxLayout(_widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(_view);
        _widget->show();
    }
    ~WebEngineLoginWindow() override {
        if (!_widget) return;
        _widget->closed = nullptr;
        // The page must go before its profile.
        delete _view;
        delete _widget;
    }

    void onClosed(std::function<void()> callback) override { _widget->closed = std::move(callback); }
    void load(const QUrl& url) override { _page->load(url); }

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
        page->runJavaScript(script,
                            [result](const QVariant& value) mutable { result.complete(value.toString()); });
        co_return co_await result.future();
    }

    void close() override {
        if (_widget) _widget->close();
    }

  private:
    QUrl _origin;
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
