/*
 * Takes a packed drive image through a whole recovery run: unpack, create a project, scan, load
 * the clips, decode thumbnails, export, compare. A JSON truth list drives the checks, since it
 * names the clips that must turn up and gives the SHA-256 of each. Clip ids join the stages: the
 * requests, the export rows and the expected hashes all refer to the same id. Later stages use
 * what earlier ones produced, so the steps have to run in this order. Work files sit in one
 * temporary folder that disappears with the test.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <map>

#include "core_api.h"
#include "fixture_files.h"
#include "run_task.h"
#include "services/native_bridge/native_bridge.h"

namespace {

// A file that cannot be opened gives an empty array, which differs from any full digest, so a
// missing export shows up as a failed comparison. toHex writes lowercase, and the expected digests
// must be lowercase too.
QByteArray sha256Of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result().toHex();
}

// A scan, thumbnails and an export of the committed exFAT fixture, all through the real
// library and bridge: what the application will do, with the ground truth to check against.
TEST(EndToEnd, ScanThumbnailsAndExportOfATeslaDriveImage) {
    QTemporaryDir work;
    qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
    const QString imageFile = work.filePath("teslacam_exfat.img");
    ASSERT_TRUE(testing_support::unpackXz(QStringLiteral(FIXTURE_IMAGE_XZ), imageFile));
    const core_api::SourcePath image(imageFile);
    QFile truthFile(QStringLiteral(FIXTURE_TRUTH));
    ASSERT_TRUE(truthFile.open(QIODevice::ReadOnly));
    const QJsonArray truth = QJsonDocument::fromJson(truthFile.readAll()).object().value("clips").toArray();
    // Taken before any core call gets the image, as the baseline for the last check of the test.
    const QByteArray imageHash = sha256Of(imageFile);

    runTask(NativeBridge::instance().initialize());
    const core_api::ProjectId project(
        runTask(core_api::createScopedRecoveryProject("Drive", image, "everything", "image", std::nullopt)));
    ASSERT_TRUE(project.value().startsWith("@scope-v1-")) << project.value().toStdString();
    EXPECT_EQ(runTask(core_api::getScopedRecoveryIntent(project)), QStringLiteral("everything"));

    // Each step runs to its end before the next starts, and a core error in one is thrown here,
    // before any clip is looked up.
    runTask(core_api::scanScopedDiskImageDiscovery(image, project));
    runTask(core_api::finishScopedRecoveryResults(image, project));
    const auto clips = runTask(core_api::loadScopedClips(project, image));
    std::map<QString, core_bridge::RecoveredClip> byName;
    // The truth list knows clips by their original names; a clip without one is filed under its
    // filename instead. If two clips share a name, the later one replaces the earlier.
    for (const auto& c : clips) byName[c.originalFilename.value_or(c.filename)] = c;

    QList<core_bridge::BatchThumbnailRequest> requests;
    QList<core_bridge::BatchRecoveryClip> exports;
    std::map<QString, QByteArray> expectedHash;
    for (const auto& t : truth) {
        const QJsonObject clip = t.toObject();
        // Clips the truth marks as not live, or as noMoov, are left out: the test neither demands
        // nor forbids them.
        if (!clip.value("live").toBool() || clip.value("noMoov").toBool()) continue;
        const QString name = clip.value("name").toString();
        auto found = byName.find(name);
        // Has to stop the test here, because the lines below read through the iterator.
        ASSERT_NE(found, byName.end()) << "live clip not found: " << name.toStdString();
        EXPECT_EQ(found->second.folder.value_or(QString()), clip.value("folder").toString())
            << name.toStdString();
        EXPECT_EQ(found->second.facts.origin, QStringLiteral("live"));
        requests.push_back({found->second.id, found->second.diskOffset, found->second.size});
        exports.push_back({found->second.id, found->second.diskOffset, found->second.size,
                           found->second.originalFilename, found->second.sourcePath, found->second.filename});
        // Keyed by id and not by name, because the export rows report only the clip id and the
        // name they saved under.
        expectedHash[found->second.id] = clip.value("sha256").toString().toLatin1();
    }
    // An unreadable truth list would parse to an empty array, and every loop below would then pass
    // without comparing anything.
    ASSERT_GE(requests.size(), 10);

    const auto thumbnails = runTask(core_api::decodeThumbnailsBatch(image, project, requests));
    ASSERT_EQ(thumbnails.size(), requests.size());
    for (const auto& t : thumbnails) {
        // A thumbnail that failed carries an error text in place of the picture, so the text is
        // printed when the picture is absent.
        ASSERT_TRUE(t.jpeg.has_value())
            << t.clipId.toStdString() << ": " << t.error.value_or("").toStdString();
        // FF D8 is the marker that opens every JPEG stream.
        EXPECT_TRUE(t.jpeg->startsWith("\xff\xd8")) << t.clipId.toStdString();
    }

    const QString destination = work.filePath("export");
    QDir().mkpath(destination);
    const core_api::OperationId operation("export-" + project.value() + "-1");
    // The operation is opened before the batch that carries its id and closed once the batch has
    // answered.
    core_api::beginExportOperation(operation);
    QList<QString> ids;
    for (const auto& e : exports) ids << e.id;
    const auto result =
        runTask(core_api::recoverClipsBatch(image, exports, destination, project, operation, ids));
    core_api::endExportOperation(operation);
    EXPECT_EQ(result.saved, exports.size());
    EXPECT_EQ(result.failed, 0);
    for (const auto& row : result.rows) {
        const auto& e =
            *std::find_if(exports.begin(), exports.end(), [&](const auto& x) { return x.id == row.clipId; });
        // The name comes from the row if it has a unique one, otherwise from the clip's original
        // name, and last from its filename. A row without a unique name for a clip once called
        // a.mp4 is read from export/a.mp4.
        const QString file =
            destination + "/" + row.uniqueFilename.value_or(e.originalFilename.value_or(e.filename));
        EXPECT_EQ(sha256Of(file), expectedHash[row.clipId])
            << file.toStdString() << " (" << row.outcome.toStdString() << ")";
    }
    // Scanning, decoding and exporting must leave the source image byte for byte as it was.
    EXPECT_EQ(sha256Of(imageFile), imageHash);
}

}  // namespace
