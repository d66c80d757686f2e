#include "widgets/clips/clip_detail_dialog.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/clock.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "services/native_bridge/native_bridge.h"
#include "state/future_provider.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/dialog_wait.h"
#include "widgets/common/divider.h"
#include "widgets/common/ui.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

const state::Provider<ApproximatePreviewBackend> approximatePreviewBackendProvider(
    QStringLiteral("approximatePreviewBackend"),
    [](state::Ref&) -> ApproximatePreviewBackend { return ApproximatePreviewBackend::core(); });

namespace {
QCoro::Task<bool> readPreviewSetting(ApproximatePreviewBackend backend) {
    if (!backend.isEnabled) co_return false;
    const bool enabled = co_await backend.isEnabled();
    co_return enabled;
}
}  // namespace

const state::FutureProvider<bool> approximatePreviewEnabledProvider(
    QStringLiteral("approximatePreviewEnabled"),
    [](state::Ref ref) { return readPreviewSetting(ref.watch(approximatePreviewBackendProvider)); });

QCoro::Task<void> changeApproximatePreviews(state::ProviderContainer& container, bool enabled) {
    const ApproximatePreviewBackend backend = container.read(approximatePreviewBackendProvider);
    if (backend.setEnabled) {
        auto change = backend.setEnabled(enabled);
        co_await std::move(change);
    }
    container.invalidate(approximatePreviewEnabledProvider);
}
const state::Provider<PlayableSectionClient> playableSectionClientProvider(
    QStringLiteral("playableSectionClient"),
    [](state::Ref&) -> PlayableSectionClient { return PlayableSectionClient::native(); });

namespace {

AppStateNotifier& appState() { return state::notifierOf(state::ProviderScope::root(), appStateProvider); }

// A black 16:9 box that draws a picture scaled to fit whole, with rounded corners.
class PictureBox : public QWidget {
  public:
    explicit PictureBox(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        accessibility::setRole(this, QAccessible::Graphic);
    }
    void setImage(const QImage& image) {
        _image = image;
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width * 9 / 16; }
    QSize sizeHint() const override { return {520, 292}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(rect(), 8, 8);
        p.setClipPath(path);
        p.fillRect(rect(), Qt::black);
        if (_image.isNull()) return;
        const QSize fitted = _image.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, _image);
    }

  private:
    QImage _image;
};

// The header's or footer's strip on the highest surface colour, rounded like the dialog at its edge.
QFrame* band(QWidget* parent, const QString& name, const QString& edge) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: %2; border-%3-left-radius: 16px;"
                                        " border-%3-right-radius: 16px; }")
                             .arg(name, AppTheme::current().scheme().surfaceContainerHighest.name(), edge));
    return frame;
}

QWidget* tintedBox(QWidget* parent, QVBoxLayout*& column) {
    auto* box = new QFrame(parent);
    box->setObjectName(QStringLiteral("detailBox"));
    const QColor tint = AppTheme::current().scheme().secondary;
    box->setStyleSheet(
        QStringLiteral("QFrame#detailBox { background-color: rgba(%1, %2, %3, 26); border-radius: 8px; }")
            .arg(tint.red())
            .arg(tint.green())
            .arg(tint.blue()));
    column = new QVBoxLayout(box);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    return box;
}

IconKind cameraIcon(CameraPosition position) {
    switch (position) {
        case CameraPosition::front:
            return IconKind::carFilled;
        case CameraPosition::back:
            return IconKind::car;
        case CameraPosition::leftRepeater:
            return IconKind::arrowBack;
        case CameraPosition::rightRepeater:
            return IconKind::arrowForward;
        case CameraPosition::leftPillar:
            return IconKind::sidebar;
        case CameraPosition::rightPillar:
            return IconKind::sidebarOutline;
        case CameraPosition::unknown:
            break;
    }
    return IconKind::help;
}

QLabel* heading(const QString& text, QWidget* parent) {
    QLabel* l = ui::label(text, ui::TextStyle::bodyStrong, {}, parent);
    l->setWordWrap(true);
    return l;
}

// A row with an optional icon, a title and a wrapping subtitle.
QWidget* listRow(std::optional<IconKind> icon, const QColor& iconColor, const QString& title,
                 const QString& subtitle, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    if (icon) line->addWidget(ui::iconLabel(*icon, iconColor, 20, row), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(heading(title, row));
    if (!subtitle.isEmpty()) {
        QLabel* sub = ui::label(subtitle, ui::TextStyle::small, QStringLiteral("secondary"), row);
        sub->setWordWrap(true);
        texts->addWidget(sub);
    }
    line->addLayout(texts, 1);
    return row;
}

}  // namespace

ApproximatePreviewPanel::ApproximatePreviewPanel(ApproximatePreviewJob* job, QWidget* parent)
    : QWidget(parent), _job(job) {
    setObjectName(QStringLiteral("approximatePreviewPanel"));
    job->setParent(this);
    const AppLocalizations& m = AppLocalizations::of();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* box = new PictureBox(this);
    _box = box;
    auto* inside = new QVBoxLayout(box);
    inside->setContentsMargins(12, 12, 12, 12);
    inside->setSpacing(8);
    _chip = new QLabel(box);
    _chip->setObjectName(QStringLiteral("approximatePreviewLabel"));
    _chip->setStyleSheet(
        QStringLiteral("QLabel { background-color: rgba(0, 0, 0, 191); color: white; border-radius: 4px;"
                       " padding: 4px 8px; font-weight: 600; }"));
    inside->addWidget(_chip, 0, Qt::AlignLeft | Qt::AlignTop);
    inside->addStretch(1);
    _picture = ui::iconLabel(IconKind::photo, QColor(0x9e, 0x9e, 0x9e), 40, box);
    inside->addWidget(_picture, 0, Qt::AlignHCenter);
    _spinner = new CircularSpinner(32, box, 3);
    _spinner->setColor(QColor(0x9e, 0x9e, 0x9e));
    _spinner->setObjectName(QStringLiteral("approximatePreviewSpinner"));
    inside->addWidget(_spinner, 0, Qt::AlignHCenter);
    _status = ui::label(QString(), ui::TextStyle::small, {}, box);
    _status->setObjectName(QStringLiteral("approximatePreviewStatus"));
    _status->setStyleSheet(QStringLiteral("color: #9e9e9e;"));
    _status->setWordWrap(true);
    _status->setAlignment(Qt::AlignCenter);
    inside->addWidget(_status);
    _show = ui::button(m.approxPreviewShowButton(), QStringLiteral("outlined"), box);
    _show->setObjectName(QStringLiteral("approximatePreviewShow"));
    inside->addWidget(_show, 0, Qt::AlignHCenter);
    _cancel = ui::button(m.commonCancel(), QStringLiteral("text"), box);
    _cancel->setObjectName(QStringLiteral("approximatePreviewCancel"));
    inside->addWidget(_cancel, 0, Qt::AlignHCenter);
    inside->addStretch(1);
    column->addWidget(box);
    _explanation = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), this);
    _explanation->setObjectName(QStringLiteral("approximatePreviewExplanation"));
    _explanation->setWordWrap(true);
    column->addWidget(_explanation);
    connect(_show, &QPushButton::clicked, this,
            [this] { async::fireAndForget(_job->load(), QStringLiteral("approximate preview")); });
    connect(_cancel, &QPushButton::clicked, job, &ApproximatePreviewJob::cancel);
    connect(job, &ApproximatePreviewJob::changed, this, &ApproximatePreviewPanel::render);
    // Closing or switching the project ends the visit: the job is cancelled and the dialog closes.
    _visit = state::ProviderScope::root().listen(
        appStateProvider, [job = QPointer<ApproximatePreviewJob>(job)](const AppState*, const AppState&) {
            if (job) job->checkVisit();
        });
    render();
}

void ApproximatePreviewPanel::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const auto stage = _job->stage();
    using Stage = ApproximatePreviewJob::Stage;
    const bool shown = stage == Stage::shown && _job->preview();
    QImage image;
    if (shown) image.loadFromData(_job->preview()->imageBytes);
    static_cast<PictureBox*>(_box)->setImage(image);
    _chip->setVisible(shown);
    _picture->setVisible(!shown && stage != Stage::loading);
    _spinner->setVisible(stage == Stage::loading);
    _status->setVisible(!shown);
    _show->setVisible(stage == Stage::idle);
    _cancel->setVisible(stage == Stage::loading);
    _status->setText(stage == Stage::loading  ? m.approxPreviewLoading()
                     : stage == Stage::failed ? m.approxPreviewFailed()
                                              : m.clipPreviewUnavailable());
    if (shown) {
        _chip->setText(_job->preview()->label(m));
        _box->setAccessibleName(_chip->text());
    } else {
        _box->setAccessibleName(_status->text());
    }
    _explanation->setVisible(shown);
    if (shown) _explanation->setText(_job->preview()->explanation(m));
}

PlayableSectionDialog::PlayableSectionDialog(QWidget* context, PlayableSectionJob* job)
    : OverlayDialog(context, AppLocalizations::of().playableSectionAction(), 488), _job(job) {
    setObjectName(QStringLiteral("playableSectionDialog"));
    setDismissible(false);
    job->setParent(this);
    const AppLocalizations& m = AppLocalizations::of();
    _busy = new QProgressBar(panel());
    _busy->setRange(0, 0);
    _busy->setTextVisible(false);
    _busy->setFixedHeight(6);
    _busy->setAccessibleName(m.playableSectionWorking());
    body()->addWidget(_busy);
    auto text = [this](const char* name, ui::TextStyle style, const QString& tone) {
        QLabel* l = ui::label(QString(), style, tone, panel());
        l->setObjectName(QLatin1String(name));
        l->setWordWrap(true);
        body()->addWidget(l);
        return l;
    };
    _status = text("playableSectionStatus", ui::TextStyle::bodyStrong, {});
    _summary = text("playableSectionSummary", ui::TextStyle::body, {});
    _error = text("playableSectionError", ui::TextStyle::small, QStringLiteral("error"));
    QLabel* explanation =
        text("playableSectionExplanation", ui::TextStyle::small, QStringLiteral("secondary"));
    explanation->setText(m.playableSectionExplanation());
    _action = addAction(m.commonCancel(), QStringLiteral("text"), true);
    _action->setObjectName(QStringLiteral("playableSectionAction"));
    connect(_action, &QPushButton::clicked, this, [this] {
        if (_job->working())
            async::fireAndForget(_job->cancel(), QStringLiteral("playable section cancel"));
        else
            done(accepted);
    });
    connect(job, &PlayableSectionJob::changed, this, &PlayableSectionDialog::render);
    connect(job, &PlayableSectionJob::closeRequested, this, [this] {
        if (!_job->working()) done(rejected);
    });
    render();
}

void PlayableSectionDialog::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const bool working = _job->working();
    _busy->setVisible(working);
    const auto& result = _job->result();
    _status->setText(working           ? m.playableSectionWorking()
                     : !result         ? m.playableSectionIncomplete()
                     : result->partial ? m.playableSectionReady()
                                       : m.playableSectionComplete());
    _summary->setVisible(!working && result);
    if (result) _summary->setText(playableSectionSummaryText(m, *result));
    _error->setVisible(_job->error().has_value());
    _error->setText(_job->error().value_or(QString()));
    const QString action = working ? m.commonCancel() : m.commonClose();
    _action->setText(ui::buttonText(action));
    _action->setAccessibleName(action);
    _action->setEnabled(!(working && _job->cancelling()));
}

void PlayableSectionDialog::keyPressEvent(QKeyEvent* event) {
    // While the job works only Cancel ends it; Escape closes once it is over.
    if (event->key() == Qt::Key_Escape && _job->working()) return;
    OverlayDialog::keyPressEvent(event);
}

ClipDetailDialog::ClipDetailDialog(QWidget* context, RecoveredClip clip, std::optional<Project> project,
                                   std::optional<ApproximatePreviewJob::Generate> generatePreview,
                                   std::shared_ptr<PreviewCancellation> cancellation)
    : OverlayDialog(context, QString(), 600),
      _clip(std::move(clip)),
      _project(std::move(project)),
      _cancellation(std::move(cancellation)) {
    setObjectName(QStringLiteral("clipDetailDialog"));
    setAccessibleName(_clip.filename);
    _live = _project &&
            (_project->source == ProjectSource::mountedDrive || _project->source == ProjectSource::imageLive);
    panel()->setFixedSize(600, 500);
    panel()->layout()->setContentsMargins(0, 0, 0, 0);
    panel()->layout()->setSpacing(0);
    body()->setSpacing(0);
    body()->addWidget(buildHeader());
    body()->addWidget(new Divider(Qt::Horizontal, panel()));
    auto* scroll = new QScrollArea(panel());
    scroll->setObjectName(QStringLiteral("clipDetailBody"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("clipDetailContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    column->addWidget(heading(AppLocalizations::of().clipPreview(), content));
    column->addSpacing(8);
    column->addWidget(buildPreview(std::move(generatePreview)));
    column->addSpacing(20);
    if (_project) {
        _playable =
            ui::button(AppLocalizations::of().playableSectionAction(), QStringLiteral("outlined"), content);
        _playable->setObjectName(QStringLiteral("clipDetailPlayable"));
        _playable->setIcon(icons::icon(IconKind::film, AppTheme::current().scheme().primary, 18));
        connect(_playable, &QPushButton::clicked, this,
                [this] { async::fireAndForget(findPlayableSection(), QStringLiteral("playable section")); });
        column->addWidget(_playable, 0, Qt::AlignLeft);
        column->addSpacing(12);
    }
    column->addWidget(buildStateBlock());
    if (_clip.isPlaybackTimingEstimated()) {
        const AppLocalizations& m = AppLocalizations::of();
        column->addWidget(listRow(IconKind::clock, AppTheme::current().warningColor(),
                                  m.clipPlaybackTimingEstimated(), m.clipPlaybackTimingTooltip(), content));
    }
    column->addSpacing(20);
    column->addWidget(buildDetails());
    column->addStretch(1);
    scroll->setWidget(content);
    body()->addWidget(scroll, 1);
    body()->addWidget(new Divider(Qt::Horizontal, panel()));
    body()->addWidget(buildFooter());
}

ClipDetailDialog::~ClipDetailDialog() {
    if (_cancellation)
        async::fireAndForget(_cancellation->cancel(), QStringLiteral("approximate preview cancel"));
}

QWidget* ClipDetailDialog::buildHeader() {
    const AppLocalizations& m = AppLocalizations::of();
    const ColorScheme& s = AppTheme::current().scheme();
    QFrame* header = band(panel(), QStringLiteral("clipDetailHeader"), QStringLiteral("top"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 16, 16, 16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    QLabel* title = ui::label(clipTimestampText(m, _clip), ui::TextStyle::title, {}, header);
    title->setObjectName(QStringLiteral("clipDetailTitle"));
    title->setWordWrap(true);
    texts->addWidget(title);
    auto* facts = new QHBoxLayout();
    facts->setSpacing(4);
    const QColor secondary = s.onSurfaceVariant;
    auto fact = [&](IconKind icon, const QString& text, const char* name) {
        facts->addWidget(ui::iconLabel(icon, secondary, 16, header));
        QLabel* l = ui::label(text, ui::TextStyle::small, QStringLiteral("secondary"), header);
        l->setObjectName(QLatin1String(name));
        facts->addWidget(l);
        facts->addSpacing(12);
    };
    fact(cameraIcon(_clip.cameraPosition), cameraLabel(m, _clip.cameraPosition), "clipDetailCamera");
    // Sizes read as everywhere else in the application, whatever the language.
    fact(IconKind::document, formatBytes(_clip.size), "clipDetailSize");
    fact(IconKind::storage, QStringLiteral("@ ") + _clip.formattedDiskOffset(), "clipDetailOffset");
    facts->addStretch(1);
    texts->addLayout(facts);
    row->addLayout(texts, 1);
    _close = new QToolButton(header);
    _close->setObjectName(QStringLiteral("clipDetailClose"));
    _close->setIcon(icons::icon(IconKind::close, secondary, 20));
    _close->setAutoRaise(true);
    _close->setAccessibleName(m.commonClose());
    _close->setToolTip(m.commonClose());
    _close->setCursor(Qt::PointingHandCursor);
    connect(_close, &QToolButton::clicked, this, [this] { done(accepted); });
    row->addWidget(_close, 0, Qt::AlignTop);
    return header;
}

QWidget* ClipDetailDialog::buildPreview(std::optional<ApproximatePreviewJob::Generate> generatePreview) {
    const AppLocalizations& m = AppLocalizations::of();
    if (!_clip.thumbnailData && generatePreview) {
        auto* job =
            new ApproximatePreviewJob(&appState(), _project ? std::optional(_project->id) : std::nullopt,
                                      _cancellation, *generatePreview);
        _panel = new ApproximatePreviewPanel(job, panel());
        connect(job, &ApproximatePreviewJob::closeRequested, this,
                [this] { async::afterFrame(this, [this] { done(rejected); }); });
        return _panel;
    }
    auto* box = new PictureBox(panel());
    box->setObjectName(QStringLiteral("clipDetailPicture"));
    QImage image;
    if (_clip.thumbnailData) image.loadFromData(*_clip.thumbnailData);
    if (!image.isNull()) {
        box->setImage(image);
        box->setAccessibleName(m.clipPreview());
        return box;
    }
    auto* inside = new QVBoxLayout(box);
    inside->addStretch(1);
    inside->addWidget(ui::iconLabel(IconKind::photo, QColor(0x9e, 0x9e, 0x9e), 48, box), 0, Qt::AlignHCenter);
    QLabel* text = ui::label(m.clipPreviewUnavailable(), ui::TextStyle::small, {}, box);
    text->setStyleSheet(QStringLiteral("color: #9e9e9e;"));
    text->setObjectName(QStringLiteral("clipDetailNoPreview"));
    inside->addWidget(text, 0, Qt::AlignHCenter);
    inside->addStretch(1);
    box->setAccessibleName(m.clipPreviewUnavailable());
    return box;
}

QWidget* ClipDetailDialog::buildStateBlock() {
    const AppLocalizations& m = AppLocalizations::of();
    const QColor warning = AppTheme::current().warningColor();
    if (_clip.isAuthenticPartial() || _clip.isMediaIncomplete()) {
        return _clip.isAuthenticPartial()
                   ? listRow(std::nullopt, {}, m.clipAuthenticPartial(), m.playableSectionExplanation(),
                             panel())
                   : listRow(std::nullopt, {}, m.clipMediaIncomplete(), QString(), panel());
    }
    if (_live) {
        const QString& a = _clip.assessment;
        QString status;
        if (a == QLatin1String("content_failure"))
            status = m.clipCardUnrecoverable();
        else if (a == QLatin1String("invalid_layout") || a == QLatin1String("layout_deferred"))
            status = m.clipCardLayoutUnresolved();
        else if (a == QLatin1String("unreadable_source"))
            status = m.clipCardSourceUnreadable();
        else if (a == QLatin1String("key_unavailable"))
            status = m.clipCardKeyUnavailable();
        else if (_clip.repaired || _clip.isEncryptedRepaired())
            status = m.clipRepairedBadge();
        else if (a == QLatin1String("intact"))
            status = m.clipIntactBadge();
        else
            status = m.clipCardEncryptedLocked();
        return listRow(std::nullopt, {}, m.clipDecryptStatus(), status, panel());
    }
    if (const auto blocker = clipReadBlockerMessage(_clip, m))
        return listRow(IconKind::blockCircle, warning, m.clipRecoveryConfidence(), *blocker, panel());
    return buildConfidence();
}

QWidget* ClipDetailDialog::buildConfidence() {
    const AppLocalizations& m = AppLocalizations::of();
    QVBoxLayout* column = nullptr;
    QWidget* box = tintedBox(panel(), column);
    box->setObjectName(QStringLiteral("detailBox"));
    const Brightness brightness = AppTheme::current().brightness();
    const ConfidenceLevel level =
        _clip.confidence ? _clip.confidenceLevel() : ConfidenceLevel(ConfidenceLevel::medium);
    const QColor levelColor = QColor::fromRgba(level.foregroundOn(brightness));
    auto* top = new QHBoxLayout();
    top->addWidget(heading(m.clipRecoveryConfidence(), box), 1);
    if (_clip.confidence) {
        top->addWidget(ui::iconLabel(confidenceLevelIcon(level), levelColor, 18, box));
        top->addSpacing(4);
        QLabel* description = ui::label(_clip.confidence->description(), ui::TextStyle::bodyStrong, {}, box);
        description->setObjectName(QStringLiteral("clipDetailConfidence"));
        description->setStyleSheet(QStringLiteral("color: %1;").arg(levelColor.name()));
        top->addWidget(description);
    }
    column->addLayout(top);
    column->addSpacing(12);
    auto* bar = new QProgressBar(box);
    bar->setObjectName(QStringLiteral("clipDetailConfidenceBar"));
    bar->setRange(0, 100);
    bar->setValue(_clip.confidence ? std::clamp(_clip.confidence->score, 0, 100) : 50);
    bar->setTextVisible(false);
    bar->setFixedHeight(8);
    bar->setAccessibleName(m.clipRecoveryConfidence());
    bar->setStyleSheet(
        QStringLiteral("QProgressBar { background-color: rgba(128, 128, 128, 51); border: none;"
                       " border-radius: 4px; } QProgressBar::chunk { background-color: %1;"
                       " border-radius: 4px; }")
            .arg(levelColor.name()));
    column->addWidget(bar);
    column->addSpacing(8);
    QLabel* sentence =
        ui::label(confidenceSentence(level), ui::TextStyle::small, QStringLiteral("secondary"), box);
    sentence->setObjectName(QStringLiteral("clipDetailConfidenceSentence"));
    sentence->setWordWrap(true);
    column->addWidget(sentence);
    if (_clip.confidence && !_clip.confidence->reasons.isEmpty()) {
        column->addSpacing(12);
        _reasonsToggle = ui::button(m.clipDetails(), QStringLiteral("text"), box);
        _reasonsToggle->setObjectName(QStringLiteral("clipDetailReasonsToggle"));
        _reasonsToggle->setCheckable(true);
        _reasonsToggle->setIcon(
            icons::icon(IconKind::chevronRight, AppTheme::current().scheme().onSurfaceVariant, 18));
        column->addWidget(_reasonsToggle, 0, Qt::AlignLeft);
        _reasons = new QWidget(box);
        _reasons->setObjectName(QStringLiteral("clipDetailReasons"));
        auto* lines = new QVBoxLayout(_reasons);
        lines->setContentsMargins(0, 8, 0, 0);
        lines->setSpacing(4);
        const QColor missing = AppTheme::current().scheme().error;
        const QColor present = AppTheme::current().successColor();
        for (const QString& reason : _clip.confidence->reasons) {
            auto* line = new QHBoxLayout();
            line->setSpacing(8);
            const bool isMissing = reason.contains(QLatin1String("MISSING"));
            QLabel* icon = ui::iconLabel(isMissing ? IconKind::blockCircle : IconKind::checkCircle,
                                         isMissing ? missing : present, 14, _reasons);
            icon->setProperty("missing", isMissing);
            line->addWidget(icon, 0, Qt::AlignTop);
            QLabel* text = ui::label(reason, ui::TextStyle::small, QStringLiteral("secondary"), _reasons);
            text->setWordWrap(true);
            line->addWidget(text, 1);
            lines->addLayout(line);
        }
        _reasons->setVisible(false);
        column->addWidget(_reasons);
        connect(_reasonsToggle, &QPushButton::toggled, _reasons, &QWidget::setVisible);
        // The chevron points down while the reasons are shown.
        connect(_reasonsToggle, &QPushButton::toggled, _reasonsToggle, [toggle = _reasonsToggle](bool open) {
            const QPixmap chevron =
                icons::pixmap(IconKind::chevronRight, AppTheme::current().scheme().onSurfaceVariant, 18);
            toggle->setIcon(QIcon(open ? chevron.transformed(QTransform().rotate(90)) : chevron));
        });
    }
    return box;
}

QWidget* ClipDetailDialog::buildDetails() {
    const AppLocalizations& m = AppLocalizations::of();
    QVBoxLayout* column = nullptr;
    QWidget* box = tintedBox(panel(), column);
    column->addWidget(heading(m.clipFileDetails(), box));
    column->addSpacing(12);
    for (const ClipDetailRow& row : clipDetailRows(m, _clip, cameraLabel(m, _clip.cameraPosition))) {
        auto* line = new QHBoxLayout();
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(12);
        // Long German labels wrap inside their column rather than run into the value.
        QLabel* label = ui::label(row.label, ui::TextStyle::bodyStrong, QStringLiteral("secondary"), box);
        label->setFixedWidth(100);
        label->setWordWrap(true);
        line->addWidget(label, 0, Qt::AlignTop);
        const QString& text = row.value;
        QLabel* value = ui::label(QString(), ui::TextStyle::bodyStrong, {}, box);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Values wrap; one that has no place to wrap is cut in its middle and shows whole as its tooltip.
        value->setWordWrap(true);
        constexpr int kValueWidth = 410;
        const QStringList words = text.split(QLatin1Char(' '));
        const bool unbreakable = std::any_of(words.begin(), words.end(), [&](const QString& word) {
            return value->fontMetrics().horizontalAdvance(word) > kValueWidth;
        });
        if (unbreakable)
            ui::setElidedText(value, text, kValueWidth, Qt::ElideMiddle);
        else
            value->setText(text);
        value->setAccessibleName(row.label + QStringLiteral(": ") + text);
        line->addWidget(value, 1, Qt::AlignTop);
        column->addLayout(line);
    }
    return box;
}

QWidget* ClipDetailDialog::buildFooter() {
    const AppLocalizations& m = AppLocalizations::of();
    QFrame* footer = band(panel(), QStringLiteral("clipDetailFooter"), QStringLiteral("bottom"));
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(8);
    if (_clip.localTime) {
        row->addWidget(ui::iconLabel(IconKind::checkCircle, AppTheme::current().successColor(), 18, footer));
        QLabel* recovered =
            ui::label(m.clipRecovered(), ui::TextStyle::body, QStringLiteral("success"), footer);
        recovered->setObjectName(QStringLiteral("clipDetailFooterState"));
        row->addWidget(recovered);
    } else if (!clipReadBlockerMessage(_clip, m)) {
        QLabel* ready =
            ui::label(m.clipReadyToRecover(), ui::TextStyle::body, QStringLiteral("secondary"), footer);
        ready->setObjectName(QStringLiteral("clipDetailFooterState"));
        row->addWidget(ready);
    }
    row->addSpacing(16);
    QLabel* name = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), footer);
    name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ui::setElidedText(name, _clip.filename, 360, Qt::ElideMiddle);
    row->addWidget(name, 1);
    return footer;
}

QCoro::Task<void> ClipDetailDialog::findPlayableSection() {
    if (!_project) co_return;
    // Held, not borrowed: the reload below may end after the scope that owns the state is gone.
    const std::shared_ptr<AppStateNotifier> held =
        state::notifierHandleOf(state::ProviderScope::root(), appStateProvider);
    AppStateNotifier& notifier = *held;
    const qint64 session = notifier.sessionGeneration();
    const Project project = *_project;
    auto current = [held, session, id = project.id] {
        return held->mounted() && held->isCurrentSession(session, id);
    };
    if (!current()) co_return;
    QPointer<ClipDetailDialog> self(this);
    if (_clip.encrypted && !_clip.decryptReady) {
        // The analysis reads the clip's video: its key is fetched by the encrypted assessment first.
        try {
            const auto runner = state::ProviderScope::root().read(encryptedAssessmentRunnerProvider);
            auto assessing = runner->run(AppLocalizations::of(), project, true);
            co_await assessing;
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral(
                                      "encrypted assessment before the playable section failed: ") +
                                      QString::fromUtf8(error.what());
            co_return;
        }
        if (!self || !current()) co_return;
    }
    auto* job = new PlayableSectionJob(notifier, project, _clip.id,
                                       state::ProviderScope::root().read(playableSectionClientProvider));
    auto* dialog = new PlayableSectionDialog(this, job);
    auto subscription = state::ProviderScope::root().listen(
        appStateProvider, [job = QPointer<PlayableSectionJob>(job)](const AppState*, const AppState&) {
            if (job) job->checkVisit();
        });
    auto closed = openUntilClosed(dialog);
    async::fireAndForget(job->run(), QStringLiteral("playable section"));
    co_await std::move(closed);
    subscription.close();
    if (!current()) co_return;
    // The analysis may have changed the clip's facts: the grid and later exports see the new state.
    QList<RecoveredClip> clips;
    try {
        // Not a conditional over two awaits: GCC 12 runs both arms of one.
        if (project.isScoped()) {
            auto loading =
                NativeBridge::instance().loadScopedClipsWithThumbnails(project.id, project.imagePath);
            clips = co_await loading;
        } else {
            auto loading = NativeBridge::instance().loadClipsFromDatabaseWithThumbnails(project.id);
            clips = co_await loading;
        }
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("playable section reload failed: ") +
                                  QString::fromUtf8(error.what());
        co_return;
    }
    if (current()) notifier.setRecoveredClips(clips);
}

QCoro::Task<void> showClipDetail(QWidget* context, RecoveredClip clip, std::optional<Project> project) {
    QPointer<QWidget> guard(context);
    auto& root = state::ProviderScope::root();
    const ApproximatePreviewBackend backend = root.read(approximatePreviewBackendProvider);
    // A raw drive is never decoded for a preview, and a live source has its own playable files.
    const bool rawDevice = project && project->source == ProjectSource::rawDevice;
    const bool liveSource = project && (project->source == ProjectSource::mountedDrive ||
                                        project->source == ProjectSource::imageLive);
    bool enabled = false;
    if (!rawDevice) {
        try {
            auto setting = state::futureOf(root, approximatePreviewEnabledProvider);
            enabled = co_await std::move(setting);
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral("approximate preview setting unreadable: ") +
                                      QString::fromUtf8(error.what());
        }
    }
    enabled = enabled && project && !liveSource;
    if (!guard) co_return;
    auto cancellation = std::make_shared<PreviewCancellation>();
    std::optional<ApproximatePreviewJob::Generate> generate;
    if (enabled && backend.generate) {
        generate = [backend, cancellation, id = clip.id, imagePath = project->imagePath,
                    projectId = project->id] {
            return backend.generate(id, imagePath, projectId, cancellation);
        };
    }
    auto* dialog =
        new ClipDetailDialog(guard, std::move(clip), std::move(project), std::move(generate), cancellation);
    co_await openUntilClosed(dialog);
}
