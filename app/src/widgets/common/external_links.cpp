#include "widgets/common/external_links.h"

#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <stdexcept>

#include "utils/links.h"

namespace external_links {

UrlOpener& urlOpener() {
    static UrlOpener opener = [](const QUrl& address) { return QDesktopServices::openUrl(address); };
    return opener;
}

bool openHttps(const QUrl& address) {
    if (!links::isHttpsAddress(address)) return false;
    return urlOpener()(address);
}

void openFolderInFileManager(const QString& folder) {
#if defined(Q_OS_WIN)
    // The folder is one argument, spaces and all.
    if (!QProcess::startDetached(QStringLiteral("explorer.exe"), {QDir::toNativeSeparators(folder)}))
        throw std::runtime_error("explorer.exe could not be started");
#elif defined(Q_OS_MACOS)
    if (!QProcess::startDetached(QStringLiteral("open"), {folder}))
        throw std::runtime_error("Finder could not be started");
#else
    if (!urlOpener()(QUrl::fromLocalFile(folder)))
        throw std::runtime_error("no file manager could open the folder");
#endif
}

}  // namespace external_links
