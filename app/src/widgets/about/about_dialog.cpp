/*
 * Builds the about dialog: version, language choice, support, usage counts, credits and
 * diagnostics in one scrolling column. show() creates the dialog and scroll area, fills it through
 * buildContent and hands both to an AboutController that lives as long as the dialog. Choosing a
 * language goes from the combo box to the locale provider; the controller hears the change,
 * discards the column and calls buildContent again. Translated text therefore has to be made in
 * buildContent or be refreshed in rebuild().
 */
#include "widgets/about/about_dialog.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "licenses/licenses_page.h"
#include "providers/locale_provider.h"
#include "quintrel_usage_events.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "utils/links.h"
#include "velmora_version.h"
#include "widgets/about/settings_views.h"
#include "widgets/common/external_links.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/ui.h"

namespace {

// Serves both as the dialog's width and as the panel's minimum width.
constexpr int kWidth = 500;
// Upper limit of the panel, and the host height assumed when the dialog has no parent.
constexpr int kMaxHeight = 700;

// Decided at compile time; a system that is neither Windows nor macOS is reported as Linux.
QString platformName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#else
    return QStringLiteral("Linux");
#endif
}

// An event without a translation here comes back under its raw name, so it still shows up in the
// list.
QString usageEventText(const AppLocalizations& m, const QString& name) {
    if (name == QLatin1String("scan_completed")) return m.usageEventScanCompleted();
    if (name == QLatin1String("scan_failed")) return m.usageEventScanFailed();
    if (name == QLatin1String("recovery_batch")) return m.usageEventRecoveryBatch();
    if (name == QLatin1String("clip_exported")) return m.usageEventClipExported();
    if (name == QLatin1String("decrypt_batch")) return m.usageEventDecryptBatch();
    if (name == QLatin1String("decrypt_fetch")) return m.usageEventDecryptFetch();
    return name;
}

// The 8 pixels on top add to the column's spacing of 12, which sets a section apart from the one
// before it.
QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = ui::label(text, ui::TextStyle::titleSmall, QStringLiteral("primary"), parent);
    label->setContentsMargins(0, 8, 0, 0);
    return label;
}

// Lays out one credit: the name and licence tag side by side, the wrapped description below, and
// to the right a button if there is a website. The frame is the parent of all its widgets, so
// deleting it removes the whole card.
QWidget* cardView(const LicenseCard& card, QWidget* parent) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("licenseCard"));
    // Set before the card is first shown, so style sheet rules that test the property apply at
    // once; a later change would need the widget to be polished again.
    frame->setProperty("tint", QStringLiteral("muted"));
    frame->setAccessibleName(card.name);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(12, 10, 8, 10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* top = new QHBoxLayout();
    top->setSpacing(8);
    top->addWidget(ui::label(card.name, ui::TextStyle::bodyStrong, QString(), frame));
    auto* chip = ui::label(card.licenseTag, ui::TextStyle::caption, QString(), frame);
    chip->setObjectName(QStringLiteral("licenseTag"));
    chip->setProperty("chip", true);
    top->addWidget(chip);
    top->addStretch(1);
    texts->addLayout(top);
    auto* description = ui::label(card.description, ui::TextStyle::small, QStringLiteral("secondary"), frame);
    description->setWordWrap(true);
    texts->addWidget(description);
    row->addLayout(texts, 1);
    // A credit without an address, such as the core library, gets no button at all.
    if (card.website) {
        auto* open = new QToolButton(frame);
        open->setObjectName(QStringLiteral("licenseWebsite"));
        open->setIcon(icons::icon(IconKind::arrowForward, AppTheme::current().accent()));
        open->setToolTip(m.aboutOpenWebsite());
        // The buttons share one icon and tooltip, so the card's name is added to tell them apart
        // in a screen reader.
        open->setAccessibleName(m.aboutOpenWebsite() + QStringLiteral(": ") + card.name);
        open->setAutoRaise(true);
        open->setFocusPolicy(Qt::StrongFocus);
        open->setCursor(Qt::PointingHandCursor);
        // Copied out of the card and captured by value, because the list that holds the card is
        // gone by the time of a click.
        const QUrl address(*card.website);
        QObject::connect(open, &QToolButton::clicked, open,
                         [address] { external_links::openHttps(address); });
        row->addWidget(open, 0, Qt::AlignVCenter);
    }
    return frame;
}

// Shows the stored language and passes a new choice to the locale provider. It does not watch the
// provider: a language change replaces the whole row through AboutController.
QWidget* languageRow(QWidget* parent) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("languageRow"));
    frame->setProperty("tint", QStringLiteral("muted"));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(12, 10, 12, 10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* label = ui::label(m.languageLabel(), ui::TextStyle::bodyStrong, QString(), frame);
    label->setWordWrap(true);
    texts->addWidget(label);
    // Wrapped, so that a long hint never widens the dialog past its scroll area.
    auto* hint = ui::label(m.languageSettingHint(), ui::TextStyle::small, QStringLiteral("secondary"), frame);
    hint->setWordWrap(true);
    texts->addWidget(hint);
    row->addLayout(texts, 1);
    auto* choice = new QComboBox(frame);
    choice->setObjectName(QStringLiteral("languageChoice"));
    choice->setAccessibleName(m.languageLabel());
    label->setBuddy(choice);
    // The order matters: the position in this list is also the index in the combo box. The entry
    // without a locale stands for following the system.
    const QList<std::pair<QString, std::optional<QLocale>>> choices = {
        {m.languageSystem(), std::nullopt},
        {m.languageEnglish(), QLocale(QLocale::English)},
        {m.languageChinese(), QLocale(QLocale::Chinese)},
        {m.languageChineseTraditional(), QLocale(QLocale::Chinese, QLocale::Taiwan)},
        {m.languageGerman(), QLocale(QLocale::German)},
        {m.languageFrench(), QLocale(QLocale::French)},
    };
    const std::optional<QLocale> current = state::ProviderScope::root().read(localeProvider);
    // Stays at the system entry when no language is stored or the stored one matches no entry.
    int selected = 0;
    for (int i = 0; i < choices.size(); ++i) {
        const auto& locale = choices[i].second;
        choice->addItem(choices[i].first, locale ? QVariant(locale->name()) : QVariant());
        // Territory counts only as Taiwan or not. A stored zh_CN therefore selects plain Chinese,
        // zh_TW the traditional entry, and an Austrian German locale still selects German.
        if (current && locale && current->language() == locale->language() &&
            (locale->territory() == QLocale::Taiwan) == (current->territory() == QLocale::Taiwan))
            selected = i;
    }
    choice->setCurrentIndex(selected);
    // activated fires only for a choice made by the user, not for setCurrentIndex above. With
    // currentIndexChanged, a signal connected before that call would write the locale back on each
    // rebuild.
    QObject::connect(choice, &QComboBox::activated, choice, [choices](int index) {
        if (index < 0 || index >= choices.size()) return;
        auto& notifier = state::notifierOf(state::ProviderScope::root(), localeProvider);
        async::fireAndForget(notifier.setLocale(choices[index].second), QStringLiteral("Language choice"));
    });
    row->addWidget(choice);
    return frame;
}

// Walks the table of usage events itself, so an event added there appears here without a change to
// this function.
QWidget* usageList(QWidget* parent) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("usageCountsList"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(ui::label(m.usageCountsHeading(), ui::TextStyle::bodyStrong, QString(), box));
    for (const quintrel_usage_event& event : quintrel_usage_events) {
        QStringList dimensions;
        // Empty places in the event's array of dimensions are null and are skipped.
        for (const char* dimension : event.dimensions)
            if (dimension) dimensions << QString::fromLatin1(dimension);
        const QString name = QString::fromLatin1(event.name);
        // Puts the raw name in parentheses after the readable text, as in "(scan_failed)"; an
        // event without a translation shows its raw name twice.
        auto* line =
            ui::label(QStringLiteral("• ") + usageEventText(m, name) + QStringLiteral(" (") + name +
                          QStringLiteral(") — ") + m.usageCountsBy(dimensions.join(QStringLiteral(", "))),
                      ui::TextStyle::small, QStringLiteral("secondary"), box);
        line->setObjectName(QStringLiteral("usageEvent"));
        line->setWordWrap(true);
        column->addWidget(line);
    }
    return box;
}

// Runs for the first display and again after each language change, so state that must outlast a
// rebuild cannot live only in these widgets. The caller places the result in the scroll area,
// which then owns it. The dialog is needed only for opening the licenses page.
QWidget* buildContent(QWidget* parent, OverlayDialog* dialog) {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    auto* content = new QWidget(parent);
    content->setObjectName(QStringLiteral("scrollContent"));
    auto* column = new QVBoxLayout(content);
    // The right margin keeps the text clear of the vertical scroll bar.
    column->setContentsMargins(0, 0, 12, 0);
    column->setSpacing(12);

    auto* header = new QHBoxLayout();
    header->setSpacing(14);
    auto* tile = new QFrame(content);
    tile->setFixedSize(56, 56);
    // The accent is written into the style sheet as a fixed colour name, so the tile keeps it
    // until the content is built again.
    tile->setStyleSheet(
        QStringLiteral("background-color: %1; border-radius: 14px;").arg(theme.accent().name()));
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(ui::iconLabel(IconKind::videocam, Qt::white, 32, tile), 0, Qt::AlignCenter);
    header->addWidget(tile);
    auto* names = new QVBoxLayout();
    names->setSpacing(2);
    auto* title = ui::label(m.appTitle(), ui::TextStyle::headline, QString(), content);
    title->setObjectName(QStringLiteral("aboutTitle"));
    names->addWidget(title);
    auto* version = ui::label(m.aboutVersion(QString::fromLatin1(velmora::kVersion)), ui::TextStyle::body,
                              QStringLiteral("secondary"), content);
    version->setObjectName(QStringLiteral("aboutVersion"));
    names->addWidget(version);
    // The stretch gives the names all the width beside the tile.
    header->addLayout(names, 1);
    column->addLayout(header);

    auto* description = ui::label(m.aboutDescription(), ui::TextStyle::body, QString(), content);
    description->setWordWrap(true);
    column->addWidget(description);
    column->addWidget(languageRow(content));

    column->addWidget(heading(m.aboutSupport(), content));
    auto* feedback = ui::button(m.aboutSendFeedback(), QStringLiteral("text"), content);
    feedback->setObjectName(QStringLiteral("supportFeedbackLink"));
    feedback->setIcon(icons::icon(IconKind::info, theme.accent()));
    QObject::connect(feedback, &QPushButton::clicked, feedback,
                     [] { external_links::openHttps(links::supportPage()); });
    column->addWidget(feedback, 0, Qt::AlignLeft);
    // The version line is passed into the translated sentence as an argument, so each language can
    // place it where its grammar wants it.
    auto* include = ui::label(m.aboutIncludeInEmail(AppAboutDialog::versionLine()), ui::TextStyle::small,
                              QStringLiteral("secondary"), content);
    include->setObjectName(QStringLiteral("aboutVersionLine"));
    // Selectable by mouse and keyboard, so that the line can be copied into a message.
    include->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    include->setContentsMargins(12, 0, 0, 0);
    include->setWordWrap(true);
    column->addWidget(include);

    column->addWidget(new TelemetryToggle(content));
    column->addWidget(usageList(content));
    column->addWidget(new ApproximatePreviewToggle(content));

    column->addWidget(heading(m.aboutThirdParty(), content));
    // The credits are fetched on each build, which gives their descriptions the language now in
    // use.
    for (const LicenseCard& card : AppAboutDialog::credits()) column->addWidget(cardView(card, content));
    auto* all = ui::button(m.aboutViewAllLicenses(), QStringLiteral("outlined"), content);
    all->setObjectName(QStringLiteral("aboutViewAllLicenses"));
    all->setIcon(icons::icon(IconKind::document, theme.accent()));
    // With the dialog as context object, the connection ends when the dialog is destroyed, and the
    // captured pointer is not used after that. The title is looked up at the click.
    QObject::connect(all, &QPushButton::clicked, dialog,
                     [dialog] { LicensesPage::show(dialog, AppLocalizations::of().appTitle()); });
    column->addWidget(all, 0, Qt::AlignLeft);

    column->addWidget(heading(m.aboutDiagnostics(), content));
    column->addWidget(new DiagnosticLoggingToggle(content));
    // Takes up spare height, so the sections stay together at the top when the panel is taller
    // than they are.
    column->addStretch(1);
    return content;
}

// Keeps the dialog within 700 pixels and the window, and rebuilds its texts when the language changes.
class AboutController : public QObject {
  public:
    // Being a child of the dialog, the controller is destroyed with it and needs no other owner.
    AboutController(OverlayDialog* dialog, QScrollArea* scroll)
        : QObject(dialog), _dialog(dialog), _scroll(scroll) {
        // The height follows the parent's size, so the filter sits on the parent, not on the
        // dialog. Without a parent there is nothing to watch and fit() uses its fallback.
        if (QWidget* host = dialog->parentWidget()) host->installEventFilter(this);
        _locale = state::ProviderScope::root().listen(localeProvider, [this](const auto*, const auto&) {
            // Deferred: the language box that changed it is part of what gets replaced.
            QTimer::singleShot(0, this, [this] { rebuild(); });
        });
        // Sets the height once at the start, since the parent may never be resized while the
        // dialog is open.
        fit();
    }

    // Replaces the scrolled content and refreshes the texts outside it. It deletes the old widgets
    // at once, so it must not run from inside a signal handler of one of them.
    void rebuild() {
        // Read before the content goes, because the scroll bar's range changes with it; a position
        // beyond the new range is cut to that range.
        const int position = _scroll->verticalScrollBar()->value();
        // takeWidget gives ownership back to the caller, hence the delete. The old column is gone
        // before the new one is built, so the two never exist side by side.
        delete _scroll->takeWidget();
        _scroll->setWidget(buildContent(_scroll, _dialog));
        _scroll->verticalScrollBar()->setValue(position);
        // The close button lies outside the scrolled content and survives the rebuild, so its text
        // is changed in place. The accessible name takes the translated word without the treatment
        // by buttonText.
        if (auto* close = _dialog->defaultButton()) {
            close->setText(ui::buttonText(AppLocalizations::of().commonClose()));
            close->setAccessibleName(AppLocalizations::of().commonClose());
        }
        _dialog->setAccessibleName(AppLocalizations::of().appTitle());
    }

    // Leaves 80 pixels of the host free within the limits of 240 and 700: a host of 600 gives 520,
    // one of 1000 gives 700, and no host gives 620.
    void fit() {
        const int hostHeight = _dialog->parentWidget() ? _dialog->parentWidget()->height() : kMaxHeight;
        // The panel's margins and the close row take about 120 pixels beside the scrolled content.
        const int panel = std::min(kMaxHeight, hostHeight - 80);
        // The lower limit wins over the host: at a height of 300 the panel is 240, not 220.
        _dialog->panel()->setFixedHeight(std::max(240, panel));
    }

  protected:
    // By the time this event arrives the parent already has its new height, which fit() reads. The
    // event is only observed and goes on to the parent.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && watched == _dialog->parentWidget()) fit();
        return QObject::eventFilter(watched, event);
    }

  private:
    OverlayDialog* _dialog;
    QScrollArea* _scroll;
    // Held as a member so that the subscription lasts as long as the controller.
    state::ProviderSubscription _locale;
};

}  // namespace

// Joins the version, the build number in parentheses and the platform after a middle dot. No part
// is translated, so the line reads the same in every interface language.
QString AppAboutDialog::versionLine() {
    return QString::fromLatin1(velmora::kVersion) + QStringLiteral(" (") +
           QString::number(velmora::kBuildNumber) + QStringLiteral(") · ") + platformName();
}

// Builds a new list on each call, because names and descriptions depend on the current language.
// Licence tags are fixed identifiers except for the proprietary and public domain ones, which are
// translated. A card with std::nullopt as its website is shown without a button.
QList<LicenseCard> AppAboutDialog::credits() {
    const AppLocalizations& m = AppLocalizations::of();
    QList<LicenseCard> cards = {
        {m.aboutToolkitName(), m.aboutToolkitDescription(), QStringLiteral("LGPL-3.0"),
         QStringLiteral("https://www.qt.io/")},
        {m.aboutCoreLibraryName(), m.aboutCoreLibraryDescription(), m.aboutLicenseTagProprietary(),
         std::nullopt},
        {QStringLiteral("FFmpeg"), m.aboutFfmpegDescription(), QStringLiteral("LGPL-2.1-or-later"),
         QStringLiteral("https://ffmpeg.org/")},
        {QStringLiteral("SQLite"), m.aboutSqliteDescription(), m.aboutLicenseTagPublicDomain(),
         QStringLiteral("https://sqlite.org/")},
        {QStringLiteral("OpenSSL"), m.aboutOpensslDescription(), QStringLiteral("Apache-2.0"),
         QStringLiteral("https://www.openssl.org/")},
        {QStringLiteral("QCoro"), m.aboutQcoroDescription(), QStringLiteral("MIT"),
         QStringLiteral("https://qcoro.dev/")},
        {QStringLiteral("ICU"), m.aboutIcuDescription(), QStringLiteral("Unicode-3.0"),
         QStringLiteral("https://icu.unicode.org/")},
        {QStringLiteral("nlohmann/json"), m.aboutJsonDescription(), QStringLiteral("MIT"),
         QStringLiteral("https://json.nlohmann.me/")},
        {QStringLiteral("libcurl"), m.aboutCurlDescription(), QStringLiteral("curl"),
         QStringLiteral("https://curl.se/")},
    };
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    // The core keeps the Tesla sign-in in the Secret Service only on Linux.
    cards.append({QStringLiteral("libsecret"), m.aboutLibsecretDescription(),
                  QStringLiteral("LGPL-2.1-or-later"),
                  QStringLiteral("https://gitlab.gnome.org/GNOME/libsecret")});
#endif
    return cards;
}

// Assembles the dialog, opens it and returns it, so the caller can go on working with the open
// dialog.
OverlayDialog* AppAboutDialog::show(QWidget* context) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* dialog = new OverlayDialog(context, QString(), kWidth);
    dialog->setObjectName(QStringLiteral("aboutDialog"));
    dialog->setProperty("themedScrollBars", true);
    // The dialog is created with an empty title because the application's name is part of the
    // scrolled content, so assistive tools get the name here.
    dialog->setAccessibleName(m.appTitle());
    dialog->panel()->setMinimumWidth(kWidth);
    auto* scroll = new QScrollArea(dialog->panel());
    scroll->setObjectName(QStringLiteral("aboutScroll"));
    // Lets the content follow the viewport's width, which makes the long labels wrap. This matters
    // because the horizontal scroll bar is switched off and a wider column would be cut off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(buildContent(scroll, dialog));
    // The stretch gives the scroll area the height that the other rows of the panel leave.
    dialog->body()->addWidget(scroll, 1);
    auto* close = dialog->addAction(m.commonClose(), QStringLiteral("filled"), true);
    close->setObjectName(QStringLiteral("aboutClose"));
    QObject::connect(close, &QPushButton::clicked, dialog,
                     [dialog] { dialog->done(OverlayDialog::accepted); });
    // Comes after the scroll area is filled and before the dialog opens, so the panel has its
    // height from the first display. The pointer is not kept, since the dialog deletes the
    // controller.
    new AboutController(dialog, scroll);
    dialog->open();
    return dialog;
}
