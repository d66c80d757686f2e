#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app_localizations.h"
#include "fixture_files.h"
#include "loop_device.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/drives/image_creation.h"
#include "services/native_bridge/native_bridge.h"

namespace {

QByteArray sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A block device reports no size, so read until the data ends.
    for (QByteArray chunk = file.read(8 << 20); !chunk.isEmpty(); chunk = file.read(8 << 20))
        hash.addData(chunk);
    return hash.result().toHex();
}

}  // namespace

// A loop device stands in for the car's USB drive: listed by the bridge, copied through the real core
// by the session the image dialog uses, and the image is the device byte for byte.
TEST(ImageRoad, CopiesALoopDeviceIntoAnImageThatMatchesIt) {
    QTemporaryDir work;
    qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const QString image = work.filePath("teslacam_exfat.img");
    ASSERT_TRUE(testing_support::unpackXz(QStringLiteral(FIXTURE_IMAGE_XZ), image));
    auto loop = velmora::testing::LoopDevice::attach(image.toStdString());
    if (!loop) GTEST_SKIP() << "loop devices cannot be attached here (needs root)";
    const QString device = QString::fromStdString(loop->path());
    runTask(NativeBridge::instance().initialize());

    std::optional<ExternalDrive> listed;
    for (const ExternalDrive& drive : runTask(NativeBridge::instance().getExternalDrives()))
        if (drive.id == device) listed = drive;
    ASSERT_TRUE(listed) << "the loop device is not listed";
    EXPECT_EQ(listed->sizeBytes, QFileInfo(image).size());
    EXPECT_TRUE(hasSelectionAuthority(listed->selectionAuthority));
    const ImgSource source{*listed, std::nullopt};
    EXPECT_EQ(imageSourceRawPath(source), device);

    auto backend = std::make_shared<NativeImageCreationBackend>();
    const QString destination =
        joinDestination(work.filePath("out"), imageFileName(source, QDate(2025, 3, 7)));
    QDir().mkpath(work.filePath("out"));
    DestinationOnSourceCheck check = [backend](QString s, QString d) {
        return backend->destinationOnSource(s, d);
    };
    EXPECT_FALSE(runTask(imageDestinationRefusal(destination, check, AppLocalizations::of(), device)));

    auto session = ImageCreationSession::create(backend, async::Clock::system());
    int changes = 0;
    session->addListener([&changes] { ++changes; });
    runTask(session->start(source.deviceId(), destination), 300000);
    ASSERT_TRUE(session->succeeded()) << session->error().value_or(QString()).toStdString();
    EXPECT_FALSE(session->error());
    EXPECT_GE(changes, 2);
    EXPECT_EQ(QFileInfo(destination).size(), listed->sizeBytes);
    EXPECT_EQ(sha256Of(destination), sha256Of(device));
    EXPECT_EQ(runTask(backend->bytes(0)), 0) << "an unknown creation has written nothing";

    // A copy cancelled before the core's run begins ends at once and leaves no file.
    const QString cancelled = joinDestination(work.filePath("out"), QStringLiteral("cancelled.img"));
    auto second = ImageCreationSession::create(backend, async::Clock::system());
    auto run = second->start(source.deviceId(), cancelled);
    runTask(second->cancel());
    runTask(std::move(run), 300000);
    EXPECT_FALSE(second->succeeded());
    EXPECT_FALSE(QFileInfo::exists(cancelled));

    // The core itself refuses an image written onto the device being read.
    auto onSource = ImageCreationSession::create(backend, async::Clock::system());
    runTask(onSource->start(source.deviceId(), device + QStringLiteral("/x.img")), 60000);
    EXPECT_FALSE(onSource->succeeded());
    EXPECT_TRUE(onSource->error());
}
