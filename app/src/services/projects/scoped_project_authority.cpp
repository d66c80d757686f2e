#include "services/projects/scoped_project_authority.h"

#include "services/native_bridge/native_bridge.h"

QCoro::Task<QString> NativeScopedProjectAuthority::create(QString intent, QString name,
                                                          std::optional<QString> selectionAuthority,
                                                          QString path, QString kind) const {
    return NativeBridge::instance().createScopedRecoveryProject(
        std::move(intent), std::move(name), std::move(selectionAuthority), std::move(path), std::move(kind));
}

QCoro::Task<ResultSnapshot> NativeScopedProjectAuthority::snapshot(QString projectId, QString path) const {
    return NativeBridge::instance().getScopedResultSnapshot(std::move(projectId), std::move(path));
}

QCoro::Task<ResultSnapshot> NativeScopedProjectAuthority::historicalRawSnapshot(QString projectId) const {
    return NativeBridge::instance().getScopedRawHistoricalResultSnapshot(std::move(projectId));
}

const state::Provider<std::shared_ptr<const ScopedProjectAuthority>> scopedProjectAuthorityProvider(
    QStringLiteral("scopedProjectAuthority"),
    [](state::Ref&) -> std::shared_ptr<const ScopedProjectAuthority> {
        static const auto authority = std::make_shared<const NativeScopedProjectAuthority>();
        return authority;
    });
