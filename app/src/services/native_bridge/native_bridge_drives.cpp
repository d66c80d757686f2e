/*
 * Fetches drive lists, process rights and image-creation state from the core, converting drive
 * records and byte counts into application types.
 */
#include "core_api.h"
#include "services/drives/external_drives.h"
#include "services/native_bridge/native_bridge.h"

QCoro::Task<QList<ExternalDrive>> NativeBridge::getExternalDrives() {
    co_await _ensureInitialized();
    const auto drives = co_await core_api::enumerateExternalDrives();
    QList<ExternalDrive> models;
    models.reserve(drives.size());
    for (const auto& drive : drives) models.append(convertCoreDriveToModel(drive));
    co_return models;
}

QCoro::Task<core_bridge::ProcessElevation> NativeBridge::processElevation() {
    co_await _ensureInitialized();
    co_return co_await core_api::processElevation();
}

QCoro::Task<quint32> NativeBridge::prepareImageCreation() {
    co_await _ensureInitialized();
    co_return co_await core_api::prepareImageCreation();
}

QCoro::Task<qint64> NativeBridge::imageCreationBytes(quint32 creationId) {
    // Goes straight to the core without awaiting initialisation, unlike its neighbours; the id is
    // expected to come from prepareImageCreation, which does await it.
    co_return narrowToSigned(co_await core_api::imageCreationBytes(creationId));
}
