#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include "app_localizations.h"
#include "core_api.h"
#include "encrypted_fixture.h"
#include "fat_image.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "providers/tesla_auth_provider.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/native_bridge/native_bridge.h"
#include "services/tesla/batch_decrypt_service.h"
#include "sign_in_stand_in.h"
#include "state/provider_container.h"
#include "tesla_doubles.h"
#include "widgets/tesla/tesla_login_web_window.h"
#include "workflows/export/selected_export.h"
#include "workflows/scans/scoped_image_scan.h"
#include "workflows/tesla/encrypted_assessment_runner.h"
#include "workflows/tesla/encrypted_preview_service.h"
#include "workflows/tesla/live_decrypt.h"

namespace {

namespace fx = quintrel::testing;

const QString kJwt = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJyb2FkIn0.cm9hZC01ZTVlNWU");
const QString kSecretPart = QStringLiteral("cm9hZC01ZTVlNWU");
const QString kFlakyJwt = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJmbGFreSJ9.Zmxha3ktNTAz");

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int run(const QString& command, QByteArray* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    p.waitForFinished(120000);
    if (output) *output = p.readAll();
    return p.exitCode();
}

struct EncryptedDrive {
    QString image;
    QByteArray plain;
    QString name = QStringLiteral("2026-01-01_10-00-00-front.mp4");
};

// A FAT32 drive made by the real tools holding one clip encrypted the way the car writes it.
EncryptedDrive makeEncryptedDrive(const QTemporaryDir& work, const fx::TestCar& car, const QString& tag) {
    EncryptedDrive drive;
    const QString plainPath = work.filePath(tag + "-plain.mp4");
    EXPECT_EQ(run(QStringLiteral("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 -t 2 "
                                 "-c:v libx264 -pix_fmt yuv420p -movflags +faststart -y '%1'")
                      .arg(plainPath)),
              0);
    drive.plain = readAll(plainPath);
    const auto encrypted = fx::encryptClip(std::vector<uint8_t>(drive.plain.begin(), drive.plain.end()), car,
                                           fx::randomFileKey());
    QFile out(work.filePath(tag + "-clip.bin"));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(encrypted.data()), qint64(encrypted.size()));
    out.close();
    drive.image = work.filePath(tag + "-drive.img");
    velmora::testing::makeEncryptedTeslaDrive(drive.image.toStdString(), out.fileName().toStdString(),
                                              drive.name.toStdString());
    return drive;
}

// The core keeps one data folder for the whole process, so every test here shares one.
const QTemporaryDir& processWork() {
    static const QTemporaryDir dir;
    static const bool set = [] {
        qputenv("QUINTREL_CORE_DATA_DIR", dir.filePath("core").toUtf8());
        qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
        qputenv("LOCALAPPDATA", dir.filePath("local").toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        return true;
    }();
    (void)set;
    return dir;
}

QStringList captured;
QtMessageHandler previousHandler = nullptr;
void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    captured << message;
    previousHandler(type, context, message);
}

// Sign in through the real window against the stand-in's page, find an encrypted clip on a FAT32
// drive image, fetch its key from the stand-in and decrypt it into a folder: the output plays and is
// the plain original, byte for byte, and the token shows up in no log, error or file.
TEST(DecryptRoad, SignInAssessAndDecryptAClipFromADriveImage) {
    const QTemporaryDir& work = processWork();

    const auto car = fx::makeTestCar("5YJ3E7EB0KF000001");
    const EncryptedDrive drive = makeEncryptedDrive(work, car, "road");
    const QString image = drive.image;
    const QString name = drive.name;
    const QByteArray plain = drive.plain;

    SignInStandIn standIn(QJsonObject{
        {"cars", QJsonObject{{QString::fromStdString(car.vin), QString::fromStdString(car.privateKeyPem)}}},
        {"tokens", QJsonObject{{kJwt, "ok"}}},
        {"sign_in", QJsonObject{{"token", kJwt}, {"busy_ms", 300}}}});
    qputenv("QUINTREL_KEY_SERVICE_URL", standIn.url().toString().toUtf8());
    captured.clear();
    previousHandler = qInstallMessageHandler(capture);

    runTask(NativeBridge::instance().initialize());
    state::ProviderContainer container(
        {teslaLoginWebViewHostProvider.overrideWithValue(makeDesktopTeslaLoginHost())});
    auto& auth = state::notifierOf(container, teslaAuthProvider);
    runTask(auth.restored().get());
    ASSERT_TRUE(runTask(auth.login(), 60000)) << container.read(teslaAuthProvider).toString().toStdString();
    const auto token = container.read(teslaAuthProvider).validToken();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->jwt(), kJwt);

    const QString projectId = QStringLiteral("decrypt-road");
    const auto clips = runTask(NativeBridge::instance().scanDiskImage(image, projectId));
    ASSERT_EQ(clips.size(), 1);
    EXPECT_TRUE(clips[0].encrypted);
    EXPECT_EQ(runTask(core_api::getEncryptedUndecryptedCount(core_api::ProjectId(projectId))), 1);

    const auto previews = container.read(encryptedPreviewServiceProvider);
    int keyItems = 0;
    const auto pass = runTask(previews->generatePreviews(
        image, false, [&](const core_bridge::KeyFetchProgress&) { ++keyItems; }, projectId, token->jwt()));
    EXPECT_GT(keyItems, 0);
    EXPECT_EQ(pass.keyFetches, 1);
    EXPECT_EQ(runTask(core_api::getEncryptedUnpreviewedCount(core_api::ProjectId(projectId))), 0);
    const auto counts = runTask(previews->progressCounts(projectId));
    EXPECT_EQ(counts.totalClips, 1);
    EXPECT_EQ(counts.encryptedFound, 1);

    const QString destination = work.filePath("export");
    QDir().mkpath(destination);
    std::vector<DecryptOutcomes> reports;
    auto operation = NativeBridge::instance().newExportOperation(projectId);
    const auto result =
        runTask(container.read(batchDecryptServiceProvider)
                    ->decryptClips(
                        {clips[0].id}, image, [&](const DecryptOutcomes& o) { reports.push_back(o); },
                        operation, destination, projectId, {clips[0].id}, token->jwt()),
                60000);
    qInstallMessageHandler(previousHandler);
    EXPECT_EQ(result.saved, 1) << (result.errors.isEmpty() ? "" : result.errors.first().toStdString());
    EXPECT_EQ(result.failed, 0);
    EXPECT_FALSE(result.stopError.has_value());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().saved, 1);
    EXPECT_EQ(reports.back().activity, DecryptActivity::savingEventDetails);
    EXPECT_EQ(runTask(core_api::getEncryptedUndecryptedCount(core_api::ProjectId(projectId))), 0);

    const QString decrypted = QDir(destination).filePath(name);
    EXPECT_EQ(readAll(decrypted), plain) << "byte-exact against the plain original";
    QByteArray probe;
    ASSERT_EQ(
        run(QStringLiteral("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,nb_frames "
                           "-of csv=p=0 '%1'")
                .arg(decrypted),
            &probe),
        0);
    EXPECT_EQ(probe.trimmed(), QByteArray("h264,60"));

    for (const QString& line : std::as_const(captured))
        EXPECT_FALSE(line.contains(kSecretPart)) << "logged: " << line.toStdString();
    for (const QString& error : result.errors) EXPECT_FALSE(error.contains(kSecretPart));
    EXPECT_FALSE(standIn.requestLog().contains(kSecretPart));
    // Only the token store's own file may hold it.
    for (QDirIterator it(work.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        if (readAll(path).contains(kSecretPart.toUtf8())) {
            EXPECT_TRUE(path.contains(QStringLiteral("token"), Qt::CaseInsensitive)) << path.toStdString();
        }
    }
    qunsetenv("QUINTREL_KEY_SERVICE_URL");
}

// The assessment runner on a project opened from the grid: signed in, the key comes from the stand-in,
// the clip is previewed, the grid is shown and the project settles; with a token the service refuses,
// the run signs the user out.
class AssessmentRoad : public ::testing::Test {
  protected:
    AssessmentRoad()
        : standIn(QJsonObject{{"cars", QJsonObject{{QString::fromStdString(car.vin),
                                                    QString::fromStdString(car.privateKeyPem)}}},
                              {"tokens", QJsonObject{{kJwt, "ok"}}}}),
          container({teslaLoginWebViewHostProvider.overrideWithValue(host)}) {
        qputenv("QUINTREL_KEY_SERVICE_URL", standIn.url().toString().toUtf8());
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        runTask(NativeBridge::instance().initialize());
        subscription = container.listen(appStateProvider, [this](const AppState*, const AppState& next) {
            if (next.processingState) shown << next.processingState->message;
        });
    }
    ~AssessmentRoad() override { qunsetenv("QUINTREL_KEY_SERVICE_URL"); }

    TeslaAuthController& auth() { return state::notifierOf(container, teslaAuthProvider); }
    AppStateNotifier& app() { return state::notifierOf(container, appStateProvider); }
    void signIn(const QString& jwt) {
        runTask(auth().restored().get());
        async::SharedFuture<bool> login(auth().login());
        host->finish(
            TeslaLoginResult::success(TeslaToken(jwt, QDateTime::currentDateTimeUtc().addSecs(3600))));
        ASSERT_TRUE(runTask(login.get()));
    }
    // A project of the drive, open on its clips.
    Project openOnGrid(const QString& id) {
        drive = makeEncryptedDrive(work, car, id);
        const Project project = Project::create(id, id, drive.image);
        app().openProject(project);
        const auto clips = runTask(NativeBridge::instance().scanDiskImage(drive.image, id));
        EXPECT_EQ(clips.size(), 1);
        app().setRecoveredClips(clips);
        return project;
    }

    // A scoped project of a new drive, open and waiting for its scan.
    Project scopedDriveProject(const QString& tag) {
        drive = makeEncryptedDrive(work, car, tag);
        const Project project =
            runTask(state::notifierOf(container, projectsProvider)
                        .createScopedProject("everything", tag, drive.image, ProjectSource::image));
        app().openProject(project);
        return project;
    }
    QCoro::Task<bool> scan(const Project& project) {
        return runScopedImageScan(app(), encryptedAssessmentHandoff(container),
                                  state::notifierHandleOf(container, mlClassifierProvider(project.id)),
                                  AppLocalizations::of(), project,
                                  state::notifierOf(container, projectsProvider));
    }

    const QTemporaryDir& work = processWork();
    fx::TestCar car = fx::makeTestCar("5YJ3E7EB0KF000001");
    SignInStandIn standIn;
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
    state::ProviderContainer container;
    state::ProviderSubscription subscription;
    EncryptedDrive drive;
    QStringList shown;
};

TEST_F(AssessmentRoad, FromTheGridTheClipIsPreviewedAndTheProjectSettles) {
    signIn(kJwt);
    const Project project = openOnGrid("assess-grid");
    ASSERT_TRUE(app().state().recoveredClips.first().isPendingAssessment());
    auto runner = container.read(encryptedAssessmentRunnerProvider);
    runTask(runner->run(AppLocalizations::of(), project, true), 60000);
    EXPECT_FALSE(runner->isRunning());
    EXPECT_TRUE(container.read(assessmentSettledProvider).contains(project.id));
    EXPECT_FALSE(app().state().isProcessing) << "the grid is shown again";
    ASSERT_EQ(app().state().recoveredClips.size(), 1);
    EXPECT_FALSE(app().state().recoveredClips.first().isPendingAssessment());
    EXPECT_TRUE(shown.contains(AppLocalizations::of().homeDecryptingEncrypted()))
        << shown.join(" | ").toStdString();
    EXPECT_EQ(runTask(core_api::getEncryptedUnpreviewedCount(core_api::ProjectId(project.id))), 0);
    EXPECT_TRUE(auth().state().isLoggedIn());
}

TEST_F(AssessmentRoad, ARefusedTokenSignsTheUserOutAndTheClipsStayListed) {
    signIn(QStringLiteral("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJubyJ9.cmVmdXNlZA"));
    const Project project = openOnGrid("assess-refused");
    runTask(container.read(encryptedAssessmentRunnerProvider)->run(AppLocalizations::of(), project, true),
            60000);
    EXPECT_EQ(auth().state().status, TeslaAuthStatus::loggedOut);
    EXPECT_TRUE(container.read(assessmentSettledProvider).contains(project.id));
    ASSERT_EQ(app().state().recoveredClips.size(), 1) << "listed as encrypted, never dropped";
    EXPECT_TRUE(app().state().recoveredClips.first().encrypted);
}

TEST_F(AssessmentRoad, SignedOutWithKeysMissingAsksOnceAndGoesOnOfflineWhenTheWindowIsClosed) {
    const Project project = openOnGrid("assess-offline");
    runTask(auth().restored().get());
    async::SharedFuture<void> assessment(
        container.read(encryptedAssessmentRunnerProvider)->run(AppLocalizations::of(), project, true));
    QDeadlineTimer deadline(30000);
    while (host->runs == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(host->runs, 1) << "the missing key asks for a sign-in";
    if (host->runs == 1) host->finish(TeslaLoginResult::cancelled());
    runTask(assessment.get(), 60000);
    EXPECT_TRUE(container.read(assessmentSettledProvider).contains(project.id));
    EXPECT_FALSE(app().state().isProcessing);
    EXPECT_TRUE(app().state().recoveredClips.first().encrypted);
    EXPECT_EQ(runTask(core_api::getEncryptedUndecryptedCount(core_api::ProjectId(project.id))), 1);
}

// A scan that finds an encrypted clip hands the project to the assessment before it shows the grid: the
// clip comes out assessed, not "results pending".
TEST_F(AssessmentRoad, AScanThatFindsAnEncryptedClipAssessesItBeforeTheGrid) {
    signIn(kJwt);
    const Project project = scopedDriveProject("scan-handoff");
    const bool completed = runTask(scan(project), 120000);
    EXPECT_TRUE(completed) << app().state().errorMessage.value_or("").toStdString();
    EXPECT_FALSE(app().state().errorMessage.has_value()) << app().state().errorMessage->toStdString();
    EXPECT_FALSE(app().state().isProcessing);
    EXPECT_TRUE(shown.contains(AppLocalizations::of().homeDecryptingEncrypted()))
        << shown.join(" | ").toStdString();
    ASSERT_EQ(app().state().recoveredClips.size(), 1);
    const RecoveredClip clip = app().state().recoveredClips.first();
    EXPECT_TRUE(clip.encrypted);
    EXPECT_FALSE(clip.isPendingAssessment()) << clip.assessment.toStdString();
    EXPECT_TRUE(clip.decryptReady);
    EXPECT_TRUE(container.read(assessmentSettledProvider).contains(project.id));
    EXPECT_FALSE(selectedProjectAwaitsAssessment(container));
}

// Tesla's key service cannot be reached during a run (503 to every try): the user is told so, nothing
// is kept, and the next run, once the service answers, gets the key and previews the clip.
TEST_F(AssessmentRoad, AnUnreachableKeyServiceIsShownAndTheNextRunAsksAgain) {
    const AppLocalizations& m = AppLocalizations::of();
    signIn(kFlakyJwt);
    for (const bool fromScan : {false, true}) {
        SCOPED_TRACE(fromScan ? "after a scan" : "from the grid");
        SignInStandIn flaky(QJsonObject{{"cars", QJsonObject{{QString::fromStdString(car.vin),
                                                              QString::fromStdString(car.privateKeyPem)}}},
                                        {"tokens", QJsonObject{{kFlakyJwt, "flaky"}}},
                                        // 503 to one run's try and both its retries, then the keys.
                                        {"flaky_failures", 3}});
        qputenv("QUINTREL_KEY_SERVICE_URL", flaky.url().toString().toUtf8());
        const Project project =
            fromScan ? scopedDriveProject("unreachable-scan") : openOnGrid("unreachable-grid");
        auto runner = container.read(encryptedAssessmentRunnerProvider);
        if (fromScan)
            EXPECT_FALSE(runTask(scan(project), 120000));
        else
            runTask(runner->run(m, project, true), 60000);
        EXPECT_EQ(app().state().errorMessage.value_or(QString()), m.keyServiceUnreachable());
        EXPECT_FALSE(app().state().isProcessing);
        ASSERT_EQ(app().state().recoveredClips.size(), 1);
        EXPECT_TRUE(app().state().recoveredClips.first().isPendingAssessment());
        EXPECT_TRUE(auth().state().isLoggedIn()) << "a passing failure keeps the sign-in";

        app().clearError();
        runTask(runner->run(m, project, true), 60000);
        EXPECT_FALSE(app().state().errorMessage.has_value()) << app().state().errorMessage->toStdString();
        ASSERT_EQ(app().state().recoveredClips.size(), 1);
        EXPECT_FALSE(app().state().recoveredClips.first().isPendingAssessment());
        EXPECT_TRUE(app().state().recoveredClips.first().decryptReady);
        EXPECT_EQ(flaky.requestLog().count(QLatin1Char('\n')), 4) << "three tries, then one more run";
    }
    qputenv("QUINTREL_KEY_SERVICE_URL", standIn.url().toString().toUtf8());
}

// Signed out, the scan's hand-off asks for a sign-in; closing that window leaves the clip listed and
// waiting for its assessment, and the scan still ends.
TEST_F(AssessmentRoad, ASignedOutScanWhoseSignInIsClosedEndsWithTheClipWaiting) {
    runTask(auth().restored().get());
    auth().invalidate();
    const Project project = scopedDriveProject("scan-signed-out");
    async::SharedFuture<bool> scanning(scan(project));
    QDeadlineTimer deadline(60000);
    while (host->runs == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(host->runs, 1) << "the missing key asks for a sign-in";
    host->finish(TeslaLoginResult::cancelled());
    EXPECT_FALSE(runTask(scanning.get(), 120000)) << "the scan ends with its results pending";
    EXPECT_EQ(app().state().errorMessage.value_or(QString()), AppLocalizations::of().resultsPending());
    EXPECT_FALSE(app().state().isProcessing);
    ASSERT_EQ(app().state().recoveredClips.size(), 1);
    EXPECT_TRUE(app().state().recoveredClips.first().isPendingAssessment());
    EXPECT_FALSE(auth().state().isLoggedIn());
}

// An opened project whose clips still wait: signed out they are listed; signed in the home screen waits
// for the run the automatic prompt starts, and no longer once it has settled the project.
TEST_F(AssessmentRoad, AnOpenedProjectWaitsForItsAssessmentOnlyWhenSignedIn) {
    const Project project = openOnGrid("open-wait");
    runTask(auth().restored().get());
    auth().invalidate();
    EXPECT_FALSE(selectedProjectAwaitsAssessment(container));
    signIn(kJwt);
    EXPECT_TRUE(selectedProjectAwaitsAssessment(container));
    runTask(container.read(encryptedAssessmentRunnerProvider)->run(AppLocalizations::of(), project, true),
            60000);
    EXPECT_FALSE(selectedProjectAwaitsAssessment(container));
    EXPECT_FALSE(app().state().recoveredClips.first().isPendingAssessment());
}

// Live decrypt through the picker's start: a project named for the source is made and opened, its clips
// are listed through the file system and the encrypted one is assessed with the stand-in's key.
TEST_F(AssessmentRoad, ALiveDecryptOfAnImageListsAndAssessesItsEncryptedClip) {
    signIn(kJwt);
    drive = makeEncryptedDrive(work, car, "live-image");
    const AppLocalizations& m = AppLocalizations::of();
    runTask(startLiveDecryptProject(container, m, pathBasename(drive.image), drive.image,
                                    ProjectSource::imageLive),
            120000);
    const AppState& now = app().state();
    ASSERT_TRUE(now.selectedProject.has_value());
    EXPECT_EQ(now.selectedProject->source, ProjectSource::imageLive);
    EXPECT_EQ(now.selectedProject->name, m.decryptDrivePickerProjectName("live-image-drive.img"));
    EXPECT_TRUE(
        state::notifierOf(container, projectsProvider).state().projects.contains(*now.selectedProject));
    EXPECT_FALSE(now.errorMessage.has_value()) << now.errorMessage->toStdString();
    EXPECT_FALSE(now.isProcessing);
    EXPECT_TRUE(shown.contains(m.decryptImageScanning())) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains(m.decryptImageFound(1)));
    ASSERT_EQ(now.recoveredClips.size(), 1);
    EXPECT_TRUE(now.recoveredClips.first().encrypted);
    EXPECT_FALSE(now.recoveredClips.first().isPendingAssessment());
    EXPECT_TRUE(container.read(assessmentSettledProvider).contains(now.selectedProject->id));
}

TEST_F(AssessmentRoad, ALiveDecryptOfAMountedFolderWithoutEncryptedClipsSkipsTheAssessment) {
    const QString mount = work.filePath("mounted-plain");
    const QString folder = mount + "/TeslaCam/RecentClips";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(run(QStringLiteral("ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 -t 1 "
                                 "-c:v libx264 -pix_fmt yuv420p -y '%1/2026-01-01_10-00-00-front.mp4'")
                      .arg(folder)),
              0);
    const AppLocalizations& m = AppLocalizations::of();
    runTask(startLiveDecryptProject(container, m, "USB", mount, ProjectSource::mountedDrive), 120000);
    const AppState& now = app().state();
    ASSERT_TRUE(now.selectedProject.has_value());
    EXPECT_EQ(now.selectedProject->source, ProjectSource::mountedDrive);
    EXPECT_TRUE(shown.contains(m.mountedDecryptFound(1))) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains(m.processingAssessmentSkipped()));
    EXPECT_FALSE(now.isProcessing);
    ASSERT_EQ(now.recoveredClips.size(), 1);
    EXPECT_FALSE(now.recoveredClips.first().encrypted);
    EXPECT_TRUE(container.read(assessmentSettledProvider).contains(now.selectedProject->id));
}

TEST_F(AssessmentRoad, ALiveDecryptOfSomethingThatIsNoVolumeSaysSo) {
    const QString image = work.filePath("no-volume.img");
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1 << 20, '\0'));
    file.close();
    const AppLocalizations& m = AppLocalizations::of();
    runTask(startLiveDecryptProject(container, m, "no-volume.img", image, ProjectSource::imageLive), 60000);
    const AppState& now = app().state();
    EXPECT_FALSE(now.isProcessing);
    EXPECT_TRUE(now.recoveredClips.isEmpty());
    ASSERT_TRUE(now.errorMessage.has_value());
    EXPECT_TRUE(now.errorMessage->startsWith(m.liveDecryptErrorNotFatVolume("").section('(', 0, 0)))
        << now.errorMessage->toStdString();
}

// Creating the project fails for a folder that is not there: nothing is opened.
TEST_F(AssessmentRoad, ALiveDecryptOfAMissingDriveFailsBeforeAnyProjectOpens) {
    EXPECT_THROW(runTask(startLiveDecryptProject(container, AppLocalizations::of(), "Gone",
                                                 work.filePath("not-mounted"), ProjectSource::mountedDrive)),
                 std::exception);
    EXPECT_FALSE(app().state().selectedProject.has_value());
}

// The grid's export of a selection holding an encrypted clip, through the real core and the key
// stand-in: the clip is decrypted into the chosen folder byte for byte, the summary says so and the
// grid's clips are reloaded.
TEST_F(AssessmentRoad, ExportingASelectionDecryptsItsEncryptedClip) {
    signIn(kJwt);
    const Project project = openOnGrid("export-selection");
    // Assessed first: a clip still waiting for it cannot be selected.
    runTask(container.read(encryptedAssessmentRunnerProvider)->run(AppLocalizations::of(), project, true),
            60000);
    const ClipList visible = app().state().recoveredClips;
    ASSERT_TRUE(visible.first().encrypted);
    app().selectClips({visible.first().id});
    ASSERT_EQ(app().state().selectedClipIds.size(), 1);
    const QString destination = work.filePath("export-selection-out");
    QDir().mkpath(destination);

    QList<std::pair<std::optional<QString>, QString>> summaries;
    QStringList asked;
    bool progressOpen = false;
    int progressOpened = 0;
    SelectedExportUi ui;
    ui.mounted = [] { return true; };
    ui.chooseFolder = [destination]() -> QCoro::Task<std::optional<QString>> { co_return destination; };
    ui.showMessage = [&](QString text) -> QCoro::Task<void> {
        asked << text;
        co_return;
    };
    ui.showProgress = [&](PlainExportRequest) -> QCoro::Task<void> {
        asked << "plain export";
        co_return;
    };
    ui.encrypted.mounted = [] { return true; };
    ui.encrypted.showMessage = [&](QString message, std::optional<QString> title,
                                   std::shared_ptr<MixedExportProgress>) {
        summaries.append({title, message});
    };
    ui.encrypted.chooseKeys = [&](qint64, qint64) -> QCoro::Task<std::optional<QString>> {
        asked << "choice";
        co_return std::nullopt;
    };
    ui.encrypted.signIn = [&]() -> QCoro::Task<void> {
        asked << "sign-in";
        co_return;
    };
    ui.encrypted.openProgress = [&](std::shared_ptr<MixedExportProgress>, QString,
                                    std::function<void()>) -> std::function<void()> {
        progressOpen = true;
        ++progressOpened;
        return [&] { progressOpen = false; };
    };
    runTask(
        recoverSelectedClips(app(), visible.toList(), ui, SelectedExportServices::native(app(), container)),
        60000);

    EXPECT_TRUE(asked.isEmpty()) << asked.join(" | ").toStdString();
    EXPECT_EQ(progressOpened, 1);
    EXPECT_FALSE(progressOpen);
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_EQ(summaries[0].first, std::nullopt);
    EXPECT_EQ(summaries[0].second, AppLocalizations::of().batchDecryptSummary(1, 1));
    EXPECT_EQ(readAll(QDir(destination).filePath(drive.name)), drive.plain)
        << "byte-exact against the original";
    EXPECT_EQ(runTask(core_api::getEncryptedUndecryptedCount(core_api::ProjectId(project.id))), 0);
    ASSERT_EQ(app().state().recoveredClips.size(), 1) << "reloaded after the decrypt";
    EXPECT_TRUE(auth().state().isLoggedIn());
}

}  // namespace
