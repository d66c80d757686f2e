#include <QApplication>
#include <QTextStream>
#include <cstdio>

#include "async/blocking_wait.h"
#include "async/fire_and_forget.h"
#include "licenses/application_notices.h"
#include "licenses/core_library_notices.h"
#include "licenses/license_registry.h"
#include "services/native_bridge.h"
#include "state/provider_scope.h"
#include "velmora_version.h"
#include "widgets/quintrel_app.h"

int main(int argc, char** argv) {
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

    state::ProviderScope scope;
    QuintrelApp root;
    root.show();
    return app.exec();
}
