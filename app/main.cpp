#include <QApplication>
#include <QTextStream>
#include <cstdio>

#include "async/blocking_wait.h"
#include "async/fire_and_forget.h"
#include "licenses/application_notices.h"
#include "licenses/core_library_notices.h"
#include "licenses/license_registry.h"
#include "providers/tesla_auth_provider.h"
#include "screens/shell/quintrel_app.h"
#include "services/drives/elevation.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "velmora_version.h"
#include "widgets/tesla/tesla_login_web_window.h"

int main(int argc, char** argv) {
    // The sign-in window's engine needs this before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    QApplication::setApplicationVersion(QString::fromLatin1(velmora::kVersion));
    QApplication::setStyle(QStringLiteral("Fusion"));
    Q_INIT_RESOURCE(assets);

    // Read only when the notices page asks for its entries.
    LicenseRegistry::addLicense(applicationNotices);
    LicenseRegistry::addLicense(coreLibraryNotices);

    // No window content exists before the core is up; a core that cannot be loaded ends the run here.
    if (std::exception_ptr failure = async::waitUntilDone(NativeBridge::instance().initialize())) {
        QTextStream(stderr) << "Unhandled exception:\n" << async::describeException(failure) << "\n";
        return 255;
    }

    // An instance that pkexec started works in the user's folders; what it writes stays the user's.
    if (const auto user = elevationInvokingUser()) {
        const QString home = qEnvironmentVariable("HOME");
        handFoldersBackTo(*user, userDataFolders(), home);
        QObject::connect(&app, &QCoreApplication::aboutToQuit,
                         [invoking = *user, home] { handFoldersBackTo(invoking, userDataFolders(), home); });
    }

    const auto teslaLogin = makeDesktopTeslaLoginHost();
    async::fireAndForget(teslaLogin->clearLeftoverSession(), QStringLiteral("Clear the Tesla sign-in data"));
    state::ProviderScope scope({teslaLoginWebViewHostProvider.overrideWithValue(teslaLogin)});
    QuintrelApp root;
    root.show();
    return app.exec();
}
