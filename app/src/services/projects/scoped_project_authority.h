#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "models/result_snapshot.h"
#include "state/provider.h"

// How the registry asks the core about scoped projects.
class ScopedProjectAuthority {
  public:
    virtual ~ScopedProjectAuthority() = default;
    // kind is "image" or "raw_device"; answers the new project's id.
    virtual QCoro::Task<QString> create(QString intent, QString name,
                                        std::optional<QString> selectionAuthority, QString path,
                                        QString kind) const = 0;
    virtual QCoro::Task<ResultSnapshot> snapshot(QString projectId, QString path) const = 0;
    // From the stored history, without touching the drive.
    virtual QCoro::Task<ResultSnapshot> historicalRawSnapshot(QString projectId) const = 0;
};

class NativeScopedProjectAuthority : public ScopedProjectAuthority {
  public:
    QCoro::Task<QString> create(QString intent, QString name, std::optional<QString> selectionAuthority,
                                QString path, QString kind) const override;
    QCoro::Task<ResultSnapshot> snapshot(QString projectId, QString path) const override;
    QCoro::Task<ResultSnapshot> historicalRawSnapshot(QString projectId) const override;
};

extern const state::Provider<std::shared_ptr<const ScopedProjectAuthority>> scopedProjectAuthorityProvider;
