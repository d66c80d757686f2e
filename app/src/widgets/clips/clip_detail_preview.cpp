/*
 * Fills the picture area of the clip details with the stored thumbnail, an approximate preview
 * made on request, or a placeholder. One builder chooses between them, and all three are drawn on
 * the same black box. For an approximate preview the panel's buttons start or cancel a job, the
 * job signals its changes, and the panel then redraws everything from the job's stage. The panel
 * also passes changes of the app state on to the job, which can ask for the dialog to be closed.
 */
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/clock.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "state/provider_scope.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/ui.h"

namespace {

AppStateNotifier& appState() { return state::notifierOf(state::ProviderScope::root(), appStateProvider); }

// A black 16:9 box that draws a picture scaled to fit whole, with rounded corners.
class PictureBox : public QWidget {
  public:
    explicit PictureBox(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        accessibility::setRole(this, QAccessible::Graphic);
    }
    // A null image is allowed and removes the earlier picture, leaving the black box.
    void setImage(const QImage& image) {
        _image = image;
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    // Multiplying before dividing keeps the precision: 520 wide gives 4680 / 16 = 292, the same
    // height as the size hint.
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
        // Leaving here also keeps an empty size out of the scaling below.
        if (_image.isNull()) return;
        // The picture is fitted whole and centred, with black bars filling the rest. A 1280x960
        // picture in a 520x292 box becomes 389x292 and starts at x = (520 - 389) / 2 = 65, y = 0.
        const QSize fitted = _image.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, _image);
    }

  private:
    QImage _image;
};

}  // namespace

ApproximatePreviewPanel::ApproximatePreviewPanel(ApproximatePreviewJob* job, QWidget* parent)
    : QWidget(parent), _job(job) {
    setObjectName(QStringLiteral("approximatePreviewPanel"));
    // The panel takes ownership, so the job lives no longer than the panel that shows it.
    job->setParent(this);
    const AppLocalizations& m = AppLocalizations::of();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* box = new PictureBox(this);
    // The header knows only a QWidget, as the picture class is local to this source. The cast back
    // in render() relies on this being the one place that sets the pointer.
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

// Sets every changing part from the job's stage alone, so it can run at any time and as often as
// needed. Idle offers Show, loading offers Cancel with the spinner, and a failed or shown preview
// offers neither button.
void ApproximatePreviewPanel::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const auto stage = _job->stage();
    using Stage = ApproximatePreviewJob::Stage;
    // Both conditions are needed because the preview is dereferenced below. A shown stage without
    // a preview falls back to the photo icon and the unavailable text.
    const bool shown = stage == Stage::shown && _job->preview();
    QImage image;
    // Outside the shown stage the image stays null, which clears a picture drawn before.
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
        // The box speaks the same text that is visible in it: the status here, the chip's label
        // once a picture is shown.
        _box->setAccessibleName(_status->text());
    }
    _explanation->setVisible(shown);
    if (shown) _explanation->setText(_job->preview()->explanation(m));
}

QWidget* ClipDetailDialog::buildPreview(std::optional<ApproximatePreviewJob::Generate> generatePreview) {
    const AppLocalizations& m = AppLocalizations::of();
    // A stored thumbnail takes precedence, even one that turns out not to decode; that case ends
    // in the placeholder below. Without a generator there is also nothing to ask for, so the panel
    // is not built and its pointer stays null.
    if (!_clip.thumbnailData && generatePreview) {
        // A clip without a project gives the job no project id. The cancellation object is shared
        // with this dialog.
        auto* job =
            new ApproximatePreviewJob(&appState(), _project ? std::optional(_project->id) : std::nullopt,
                                      _cancellation, *generatePreview);
        _panel = new ApproximatePreviewPanel(job, panel());
        // The job belongs to a panel inside this dialog. Closing goes through afterFrame rather
        // than directly from the job's signal, where the dialog would end while its own job is
        // still emitting.
        connect(job, &ApproximatePreviewJob::closeRequested, this,
                [this] { async::afterFrame(this, [this] { done(rejected); }); });
        return _panel;
    }
    auto* box = new PictureBox(panel());
    box->setObjectName(QStringLiteral("clipDetailPicture"));
    QImage image;
    if (_clip.thumbnailData) image.loadFromData(*_clip.thumbnailData);
    // A null image stands for both a missing thumbnail and bytes that could not be decoded.
    if (!image.isNull()) {
        box->setImage(image);
        box->setAccessibleName(m.clipPreview());
        return box;
    }
    // The layout is added only for the placeholder, so that nothing lies over a real picture.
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
