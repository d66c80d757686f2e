/*
 * Runs an elevation command to its end, probes whether a device can be opened, and gives folders
 * made as root back to the user who started the program through pkexec. The uid and gid found by
 * elevationInvokingUser are what handFoldersBackTo applies, so the lookup has to come first and
 * yield a user.
 */
#include "services/drives/elevation.h"

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <filesystem>

QCoro::Task<int> runCommandToEnd(ProcessCommand command);

QCoro::Task<int> runElevationCommand(ProcessCommand command) {
    co_return co_await runCommandToEnd(std::move(command));
}

bool deviceReadable(const QString& devicePath) {
    // O_NONBLOCK keeps the open from waiting on a device that is not ready; O_NOCTTY keeps a
    // terminal path from becoming the controlling terminal.
    const int fd =
        ::open(QFile::encodeName(devicePath).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<InvokingUser> elevationInvokingUser() {
    if (::geteuid() != 0) return std::nullopt;
    bool ok = false;
    const uint uid = qEnvironmentVariable("PKEXEC_UID").toUInt(&ok);
    // An unset variable also leaves ok false, since empty text is no number.
    if (!ok || uid == 0) return std::nullopt;
    const struct passwd* entry = ::getpwuid(uid);
    if (!entry) return std::nullopt;
    return InvokingUser{uid, static_cast<uint>(entry->pw_gid)};
}

void handFoldersBackTo(const InvokingUser& user, const QStringList& folders, const QString& home) {
    namespace fsys = std::filesystem;
    auto handBack = [&user](const fsys::path& path) {
        struct stat st {};
        // lstat and lchown act on a symlink itself, not its target, and entries not owned by root
        // keep their owner.
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return;
        if (::lchown(path.c_str(), user.uid, user.gid) != 0)
            qDebug().noquote() << QStringLiteral("Could not hand ") + QString::fromStdString(path.string()) +
                                      QStringLiteral(" back to the user");
    };
    const fsys::path homePath = fsys::path(QDir::cleanPath(home).toStdString());
    for (const QString& folder : folders) {
        const fsys::path root = fsys::path(QDir::cleanPath(folder).toStdString());
        std::error_code ec;
        if (!fsys::exists(root, ec)) continue;
        // Folders root made on the way, such as ~/.local/share on a fresh account.
        for (fsys::path up = root.parent_path();
             !homePath.empty() && up != homePath && up != up.parent_path(); up = up.parent_path()) {
            // With home /home/a, /home/a/.local gives ".local" and is handed back; /media/x gives
            // "../../media/x" and ends the climb.
            const auto relative = up.lexically_relative(homePath);
            if (relative.empty() || *relative.begin() == "..") break;
            handBack(up);
        }
        handBack(root);
        for (auto it = fsys::recursive_directory_iterator(
                 root, fsys::directory_options::skip_permission_denied, ec);
             !ec && it != fsys::recursive_directory_iterator(); it.increment(ec))
            handBack(it->path());
    }
}
#endif
