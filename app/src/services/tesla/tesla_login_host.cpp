#include "services/tesla/tesla_login_host.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>

#include "async/fire_and_forget.h"
#include "async/shared_future.h"
#include "services/application/app_paths.h"

const QString kTeslaTokenProbeScript = QStringLiteral(R"JS((function () {
  try {
    var raw = window.sessionStorage.getItem('ROCP_token');
    if (!raw) return '';
    var jwt = JSON.parse(raw);
    if (typeof jwt !== 'string' || jwt.length === 0) return '';
    return JSON.stringify({
      jwt: jwt,
      inProgress: window.sessionStorage.getItem('ROCP_loginInProgress'),
      expire: window.sessionStorage.getItem('ROCP_tokenExpire')
    });
  } catch (e) {
    return '';
  }
})())JS");

namespace {

constexpr const char* kDefaultSignInUrl = "https://dashcam.tesla.com/";

std::optional<QJsonValue> decodeJson(const QString& text) {
    // Wrapped so that a bare string or number decodes too.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

QString textForm(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble()) return QString::number(value.toDouble());
    return {};
}

// Only a literal loopback address: a name such as "localhost" can be made to resolve anywhere.
bool isLoopback(const QString& host) {
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}  // namespace

std::optional<TeslaToken> parseTokenProbeResult(const std::optional<QString>& probe) {
    if (!probe) return std::nullopt;
    const QString text = probe->trimmed();
    if (text.isEmpty() || text == QLatin1String("\"\"") || text == QLatin1String("null")) return std::nullopt;
    auto decoded = decodeJson(text);
    if (!decoded) return std::nullopt;
    if (decoded->isString()) {
        const QString inner = decoded->toString();
        if (inner.isEmpty()) return std::nullopt;
        decoded = decodeJson(inner);
        if (!decoded) return std::nullopt;
    }
    if (!decoded->isObject()) return std::nullopt;
    const QJsonObject object = decoded->toObject();
    const QJsonValue inProgress = object.value(QLatin1String("inProgress"));
    if (!inProgress.isUndefined() && !inProgress.isNull() && textForm(inProgress) == QLatin1String("true"))
        return std::nullopt;
    const QJsonValue jwt = object.value(QLatin1String("jwt"));
    if (!jwt.isString() || jwt.toString().isEmpty()) return std::nullopt;
    std::optional<qint64> expiry;
    const QJsonValue expire = object.value(QLatin1String("expire"));
    if (expire.isDouble()) {
        const double seconds = expire.toDouble();
        if (seconds < -9.2e18 || seconds > 9.2e18)
            throw std::out_of_range("the token's expiry is out of range");
        expiry = static_cast<qint64>(seconds);
    } else if (expire.isString()) {
        bool ok = false;
        const qint64 seconds = expire.toString().trimmed().toLongLong(&ok, 10);
        if (ok) expiry = seconds;
    }
    if (expiry && (*expiry > 253402300799LL || *expiry < -62135596800LL))
        throw std::out_of_range("the token's expiry is out of range");
    return TeslaToken::fromSessionStorage(jwt.toString(), expiry);
}

QUrl teslaSignInUrl() {
    // The sign-in page and the key service are one site; tests point both at a loopback stand-in.
    QString configured = qEnvironmentVariable("QUINTREL_KEY_SERVICE_URL");
    if (configured.isEmpty()) configured = QString::fromLatin1(kDefaultSignInUrl);
    QUrl url(configured);
    const bool allowed = url.isValid() && (url.scheme() == QLatin1String("https") ||
                                           (url.scheme() == QLatin1String("http") && isLoopback(url.host())));
    if (!allowed) url = QUrl(QString::fromLatin1(kDefaultSignInUrl));
    url.setPath(QStringLiteral("/"));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

DesktopTeslaLoginWebViewHost::DesktopTeslaLoginWebViewHost(std::shared_ptr<TeslaLoginWebPlatform> platform,
                                                           std::chrono::milliseconds interval,
                                                           std::shared_ptr<async::Clock> clock)
    : probeInterval(interval), _platform(std::move(platform)), _clock(std::move(clock)) {}

QCoro::Task<bool> DesktopTeslaLoginWebViewHost::isAvailable() {
    try {
        co_return co_await _platform->isAvailable();
    } catch (...) {
        qDebug().noquote() << QStringLiteral("DesktopTeslaLoginWebViewHost.isAvailable failed: ") +
                                  async::describeException(std::current_exception());
        co_return false;
    }
}

QString DesktopTeslaLoginWebViewHost::_resolveUserDataFolder() {
    const QString base = app_paths::applicationSupportDirectory();
    if (base.isEmpty()) throw std::runtime_error("the application-support directory is unknown");
    return QDir(base).filePath(QStringLiteral("tesla_login_webview2"));
}

QCoro::Task<void> DesktopTeslaLoginWebViewHost::clearLeftoverSession() {
    co_await _clearSessionWithRetry(_resolveUserDataFolder());
}

QCoro::Task<void> DesktopTeslaLoginWebViewHost::_clearSessionWithRetry(QString folder) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        try {
            co_await _platform->clearAll(folder);
            co_return;
        } catch (...) {
            qDebug().noquote() << QStringLiteral("Tesla login WebView clearAll failed (attempt %1/3): %2")
                                      .arg(attempt)
                                      .arg(async::describeException(std::current_exception()));
        }
        if (attempt < 3) co_await _clock->sleep(std::chrono::milliseconds(300));
    }
}

namespace {

// The state of one run, shared with the window's callbacks and the probe timer, which may outlive
// the run's own frame.
struct LoginRun {
    async::Completer<TeslaLoginResult> slot;
    std::unique_ptr<async::TimerHandle> timer;
    std::unique_ptr<TeslaLoginWindow> window;
    bool probing = false;

    void finish(TeslaLoginResult result) {
        if (slot.isCompleted()) return;
        if (timer) timer->stop();
        slot.complete(std::move(result));
    }
};

QCoro::Task<void> nextEventLoopTurn() {
    async::Completer<void> turn;
    QTimer::singleShot(0, QCoreApplication::instance(), [turn]() mutable { turn.complete(); });
    co_await turn.future();
}

QCoro::Task<void> probeOnce(std::shared_ptr<LoginRun> run) {
    if (run->probing || run->slot.isCompleted() || !run->window) co_return;
    run->probing = true;
    try {
        const QString text = co_await run->window->runScript(kTeslaTokenProbeScript);
        if (auto token = parseTokenProbeResult(text); token && !run->slot.isCompleted())
            run->finish(TeslaLoginResult::success(std::move(token)));
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Tesla token probe failed (will retry): ") +
                                  async::describeException(std::current_exception());
    }
    run->probing = false;
}

}  // namespace

void DesktopTeslaLoginWebViewHost::cancelCapture() {
    if (_cancelCurrent) _cancelCurrent();
}

QCoro::Task<TeslaLoginResult> DesktopTeslaLoginWebViewHost::captureToken() {
    if (!co_await isAvailable()) co_return TeslaLoginResult::unavailable();
    const QString folder = _resolveUserDataFolder();
    auto run = std::make_shared<LoginRun>();
    std::weak_ptr<LoginRun> weak = run;
    _cancelCurrent = [weak] {
        if (auto r = weak.lock()) r->finish(TeslaLoginResult::cancelled());
    };
    bool failed = false;
    QString failure;
    // A web session left over by a crashed run must not sign the user in silently.
    co_await _clearSessionWithRetry(folder);
    // Cancelled while the old session was cleared: no window opens.
    if (!run->slot.isCompleted()) {
        try {
            TeslaLoginWindowConfig config;
            config.userDataFolder = folder;
            const QUrl url = teslaSignInUrl();
            run->window = _platform->createWindow(config, url);
            run->window->onClosed([weak](std::optional<QString> shown) {
                // Closed on its notice that the page cannot be reached: the run failed, it was not given up.
                if (auto r = weak.lock())
                    r->finish(shown ? TeslaLoginResult::error(*shown) : TeslaLoginResult::cancelled());
            });
            run->window->onNotice([weak, notice = _notice](std::optional<QString> shown) {
                auto r = weak.lock();
                if (r && !r->slot.isCompleted() && notice) notice(std::move(shown));
            });
            run->window->load(url);
            run->probing = false;
            run->timer = _clock->startPeriodic(probeInterval, [weak] {
                if (auto r = weak.lock())
                    async::fireAndForget(probeOnce(r), QStringLiteral("Tesla token probe"));
            });
        } catch (...) {
            failed = true;
            failure = async::describeException(std::current_exception());
        }
    }
    if (failed) run->finish(TeslaLoginResult::error(failure));
    const TeslaLoginResult result = co_await run->slot.future();
    _cancelCurrent = nullptr;
    // The result may come from inside the window's own callbacks (its page's script answer, its close
    // event): the window is taken down from the event loop, once they have returned.
    co_await nextEventLoopTurn();
    if (run->timer) run->timer->stop();
    if (run->window) {
        try {
            run->window->close();
        } catch (...) {
        }
        // The engine lets go of its data folder only once the window is gone.
        run->window.reset();
    }
    co_await _clearSessionWithRetry(folder);
    co_return result;
}

QRect teslaLoginWindowPlacement(const QSize& wanted, const QRect& screenArea,
                                const std::optional<QRect>& applicationFrame, const QMargins& frame) {
    const int extraWidth = frame.left() + frame.right();
    const int extraHeight = frame.top() + frame.bottom();
    const QSize size(std::max(1, std::min(wanted.width(), screenArea.width() - extraWidth)),
                     std::max(1, std::min(wanted.height(), screenArea.height() - extraHeight)));
    QRect placed(QPoint(0, 0), QSize(size.width() + extraWidth, size.height() + extraHeight));
    placed.moveCenter(applicationFrame ? applicationFrame->center() : screenArea.center());
    placed.moveLeft(std::clamp(placed.left(), screenArea.left(),
                               std::max(screenArea.left(), screenArea.right() + 1 - placed.width())));
    placed.moveTop(std::clamp(placed.top(), screenArea.top(),
                              std::max(screenArea.top(), screenArea.bottom() + 1 - placed.height())));
    return QRect(placed.topLeft(), size);
}
