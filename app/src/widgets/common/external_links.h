#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace external_links {

// Hands an address to the platform (the default browser); false when the platform cannot open it.
using UrlOpener = std::function<bool(const QUrl&)>;
// Replaceable, so that tests see what would have been opened.
UrlOpener& urlOpener();

// Opens the address only when it is https; anything else is ignored and gives false.
bool openHttps(const QUrl& address);

// Shows the folder in the platform's file manager, without waiting for it; throws when it cannot start.
void openFolderInFileManager(const QString& folder);

}  // namespace external_links
