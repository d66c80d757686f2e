/*
 * Derives the colours of a light or dark theme and turns them into a QPalette and one long Qt
 * style sheet. The constructor settles the scheme and the extra surface colours; palette() and
 * styleSheet() only read them and build a fresh result per call. One shared slot holds the current
 * theme. setCurrent replaces its content but touches no widget, so the palette and style sheet
 * have to be fetched and applied again after a switch.
 */
#include "theme/app_theme.h"

#include <QGuiApplication>

namespace {

// Writes a colour in style sheet syntax, with opacity multiplied into the colour's own alpha:
// opaque black at 0.38 becomes "rgba(0, 0, 0, 0.380)". QString::number ignores the user's locale,
// so the decimal sign stays a point, which the comma-separated list needs.
QString rgba(const QColor& color, double opacity = 1.0) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF() * opacity, 'f', 3));
}

// Built on first use, so it doesn't depend on the order in which static objects are initialised.
// Until setCurrent is called the theme is light, whatever the system uses.
AppTheme& currentSlot() {
    static AppTheme theme = AppTheme::light();
    return theme;
}

}  // namespace

AppTheme::AppTheme(Brightness brightness) {
    _scheme = ColorScheme::fromSeed(QColor::fromRgba(kSeedColor), brightness);
    // Replaces the primary and secondary that fromSeed produced, so these two are the exact
    // constants in both brightnesses; the rest of the scheme stays as generated.
    _scheme.primary = QColor::fromRgba(kSeedColor);
    _scheme.secondary = QColor::fromRgba(kSecondaryColor);
    // Dark takes fixed greys for its large surfaces instead of the scheme's, rising from 1E for
    // the window through 25 for the sidebar to 2D for bars, cards and dialogs. The leading FF is
    // the alpha, which fromRgba keeps; without it the colour would be transparent.
    if (brightness == Brightness::dark) {
        _windowBackground = QColor::fromRgba(0xFF1E1E1E);
        _appBarBackground = QColor::fromRgba(0xFF2D2D2D);
        _cardColor = QColor::fromRgba(0xFF2D2D2D);
        _dialogBackground = QColor::fromRgba(0xFF2D2D2D);
        _snackBarBackground = QColor::fromRgba(0xFF424242);
        _progressTrack = QColor::fromRgba(0xFF3D3D3D);
        _sidebarBackground = QColor::fromRgba(0xFF252525);
    } else {
        _windowBackground = _scheme.surface;
        _appBarBackground = _scheme.surface;
        _cardColor = _scheme.surfaceContainerLow;
        _dialogBackground = _scheme.surfaceContainerHigh;
        _snackBarBackground = _scheme.inverseSurface;
        _progressTrack = QColor::fromRgba(0xFFE0E0E0);
        _sidebarBackground = _scheme.surfaceContainerLow;
    }
}

AppTheme AppTheme::light() { return AppTheme(Brightness::light); }

AppTheme AppTheme::dark() { return AppTheme(Brightness::dark); }

// Refers to the slot itself, so a reference kept by a caller shows the new theme after setCurrent.
// Copy the theme to hold on to an old one.
const AppTheme& AppTheme::current() { return currentSlot(); }

void AppTheme::setCurrent(const AppTheme& theme) { currentSlot() = theme; }

QPalette AppTheme::palette() const {
    const auto& s = _scheme;
    QPalette p;
    p.setColor(QPalette::Window, _windowBackground);
    p.setColor(QPalette::WindowText, s.onSurface);
    p.setColor(QPalette::Base, s.surfaceContainerLowest);
    p.setColor(QPalette::AlternateBase, s.surfaceContainerLow);
    p.setColor(QPalette::Text, s.onSurface);
    p.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
    p.setColor(QPalette::Button, s.surfaceContainerLow);
    p.setColor(QPalette::ButtonText, accent());
    p.setColor(QPalette::BrightText, s.error);
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, QColor(Qt::white));
    p.setColor(QPalette::ToolTipBase, s.inverseSurface);
    p.setColor(QPalette::ToolTipText, s.onInverseSurface);
    p.setColor(QPalette::Link, accent());
    p.setColor(QPalette::LinkVisited, s.secondary);
    p.setColor(QPalette::Mid, s.outlineVariant);
    p.setColor(QPalette::Dark, s.outline);
    p.setColor(QPalette::Light, s.surfaceContainerLowest);
    // The calls above set a role for all colour groups at once, so these overrides for disabled
    // widgets must come after them. Alpha 97 of 255 is about 0.38, the same fade the style sheet
    // gives disabled text.
    p.setColor(QPalette::Disabled, QPalette::Text,
               QColor(s.onSurface.red(), s.onSurface.green(), s.onSurface.blue(), 97));
    p.setColor(QPalette::Disabled, QPalette::WindowText,
               QColor(s.onSurface.red(), s.onSurface.green(), s.onSurface.blue(), 97));
    p.setColor(QPalette::Disabled, QPalette::ButtonText,
               QColor(s.onSurface.red(), s.onSurface.green(), s.onSurface.blue(), 97));
    return p;
}

// Joins rule blocks whose order matters: between rules of equal specificity the later one wins,
// while an extra property, state or object name outranks position. Markers such as %1 are numbered
// afresh in each block, and a multi-argument arg() fills them in one pass.
QString AppTheme::styleSheet() const {
    const auto& s = _scheme;
    const QString accentColor = rgba(accent());
    // Half opaque, so an input field takes on some of the surface behind it.
    const QString inputFill = rgba(s.surfaceContainerHighest, 0.5);
    QString css;
    css += QStringLiteral("QMainWindow, QDialog { background-color: %1; color: %2; }\n")
               .arg(rgba(_windowBackground), rgba(s.onSurface));
    // As specific as the rule above and later, so dialogs take this background but keep the text
    // colour set there.
    css += QStringLiteral("QDialog { background-color: %1; border-radius: 16px; }\n")
               .arg(rgba(_dialogBackground));
    // A type selector also matches subclasses, so this is the default text colour of the widgets.
    // It has to stay ahead of equally specific rules such as the one for QPushButton, or it would
    // override their colours.
    css += QStringLiteral("QWidget { color: %1; }\n").arg(rgba(s.onSurface));
    css += QStringLiteral("QWidget#sidebar { background-color: %1; }\n").arg(rgba(_sidebarBackground));
    css += QStringLiteral("QToolBar, QMenuBar { background-color: %1; color: %2; border: none; }\n")
               .arg(rgba(_appBarBackground), rgba(s.onSurface));
    // Selectors in brackets match properties set on the widget. Qt doesn't evaluate them again
    // when a property changes later, so such a widget has to be polished anew.
    css += QStringLiteral(
               "QFrame[card=\"true\"] { background-color: %1; border: 1px solid %2; border-radius: 12px; }\n")
               .arg(rgba(_cardColor), rgba(s.outlineVariant));
    css += QStringLiteral("QFrame[divider=\"true\"] { background-color: %1; border: none; }\n")
               .arg(rgba(s.outlineVariant));
    // The transparent 2px border keeps room for the focus ring, which then changes only the
    // border's colour and doesn't shift the label.
    css += QStringLiteral(
               "QPushButton { background-color: %1; color: %2; border: 2px solid transparent; border-radius: "
               "8px;"
               " padding: 6px 14px; }\n"
               "QPushButton:hover { background-color: %3; }\n"
               "QPushButton:disabled { color: %4; }\n")
               .arg(rgba(s.surfaceContainerLow), accentColor, rgba(s.surfaceContainerHigh),
                    rgba(s.onSurface, 0.38));
    // The focused border is 1px thicker, so the padding gives 1px back: 1 + 12 equals 2 + 11
    // vertically, and 1 + 24 equals 2 + 23 horizontally. Change the two rules together, or the
    // button will jump on focus.
    css += QStringLiteral(
               "QPushButton[variant=\"outlined\"] { background-color: transparent; color: %1; border: 1px "
               "solid %2;"
               " border-radius: 8px; padding: 12px 24px; }\n"
               "QPushButton[variant=\"outlined\"]:focus { border: 2px solid %1; padding: 11px 23px; }\n")
               .arg(accentColor, rgba(s.outline));
    css += QStringLiteral(
               "QPushButton[variant=\"text\"] { background-color: transparent; color: %1; padding: 6px 10px; "
               "}\n")
               .arg(accentColor);
    // The plain QPushButton:disabled rule is only as specific as the variant rules and comes
    // earlier, so its text colour would lose to theirs. That is why the disabled state is repeated
    // for each variant.
    css += QStringLiteral(
               "QPushButton[variant=\"filled\"] { background-color: %1; color: white; border-radius: 8px;"
               " padding: 10px 22px; }\n"
               "QPushButton[variant=\"filled\"]:disabled { background-color: %2; color: %3; }\n"
               "QPushButton[variant=\"text\"]:disabled, QPushButton[variant=\"outlined\"]:disabled { color: "
               "%3; }\n")
               .arg(accentColor, rgba(s.onSurface, 0.12), rgba(s.onSurface, 0.38));
    // Shared look of the input widgets. The focus rule names just the border, so fill, radius and
    // padding carry over. More specific rules further down replace parts of this for the activity
    // list and the filter boxes.
    css += QStringLiteral(
               "QLineEdit, QPlainTextEdit, QTextEdit, QComboBox, QSpinBox, QListWidget { background-color: "
               "%1; border: "
               "1px solid %2;"
               " border-radius: 8px; padding: 12px 16px; }\n"
               "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QComboBox:focus, QSpinBox:focus"
               " { border: 2px solid %3; }\n")
               .arg(inputFill, rgba(s.outline, 0.3), accentColor);
    // The object name outranks the shared QListWidget rule, which brings the padding down to 4px.
    // For the scroll bars, 10px less a 2px margin on both sides leaves a 6px handle, so a 3px
    // radius rounds its ends fully. The 32px minimum keeps the handle easy to grab in long lists,
    // and zero-sized add-line and sub-line parts remove the arrow buttons.
    css += QStringLiteral(
               "QListWidget#processingActivity { background-color: %1; color: %2; border: 1px solid %3;"
               " border-radius: 8px; padding: 4px; }\n"
               "QListView#clipsGridView { background-color: transparent; color: %2; }\n"
               "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }\n"
               "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }\n"
               "QScrollBar::handle { background-color: %4; border-radius: 3px; min-height: 32px; min-width: "
               "32px; }\n"
               "QScrollBar::handle:hover { background-color: %5; }\n"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }\n"
               "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
               .arg(rgba(s.surfaceContainerLowest), rgba(s.onSurface), rgba(s.outlineVariant),
                    rgba(s.onSurface, 0.28), rgba(s.onSurface, 0.45));
    css += QStringLiteral(
               "QLabel[chip=\"true\"], QFrame[chip=\"true\"] { background-color: %1; color: %2;"
               " border-radius: 8px; padding: 4px 8px; }\n")
               .arg(rgba(s.surfaceContainerHighest), rgba(s.onSurface));
    // The count of selected clips stands out from the toolbar in both themes.
    css += QStringLiteral(
               "QLabel[selectionChip=\"true\"] { background-color: %1; color: %2; font-weight: 600; }\n")
               .arg(rgba(s.secondaryContainer), rgba(s.onSecondaryContainer));
    css += QStringLiteral("QFrame[snackBar=\"true\"] { background-color: %1; border-radius: 8px; }\n")
               .arg(rgba(_snackBarBackground));
    css +=
        QStringLiteral(
            "QProgressBar { background-color: %1; border: none; border-radius: 2px; text-align: center; }\n"
            "QProgressBar::chunk { background-color: %2; border-radius: 2px; }\n")
            .arg(rgba(_progressTrack), accentColor);
    // A label without a tone keeps the QWidget colour. Warning and success come from the theme's
    // own methods and not from the scheme.
    css += QStringLiteral(
               "QLabel[tone=\"secondary\"] { color: %1; }\n"
               "QLabel[tone=\"primary\"] { color: %2; }\n"
               "QLabel[tone=\"error\"] { color: %3; }\n"
               "QLabel[tone=\"warning\"] { color: %4; }\n"
               "QLabel[tone=\"success\"] { color: %5; }\n")
               .arg(rgba(s.onSurfaceVariant), accentColor, rgba(s.error), rgba(warningColor()),
                    rgba(successColor()));
    // Fill and radius match the QDialog rule, so a plain frame can pass for a dialog; keep the two
    // in step.
    css += QStringLiteral("QFrame[dialogPanel=\"true\"] { background-color: %1; border-radius: 16px; }\n")
               .arg(rgba(_dialogBackground));
    // The tints are translucent, so the same rule blends with whatever surface lies behind the
    // frame.
    css += QStringLiteral(
               "QFrame[tint=\"primary\"] { background-color: %1; border-radius: 12px; }\n"
               "QFrame[tint=\"muted\"] { background-color: %2; border-radius: 12px; }\n"
               "QFrame[tint=\"warning\"] { background-color: %3; border-radius: 8px; }\n")
               .arg(rgba(accent(), 0.10), rgba(s.surfaceContainerHighest, 0.6), rgba(warningColor(), 0.14));
    // With two properties, the outlined error rule is as specific as the earlier outlined focus
    // rule and comes later, so it would cancel the focus border; hence its own focus rule. The
    // sums hold here too: 1 + 6 equals 2 + 5, and 1 + 10 equals 2 + 9. A disabled text or outlined
    // button still turns grey, as that rule has one condition more than the tone colour.
    css += QStringLiteral(
               "QPushButton[tone=\"error\"] { color: %1; }\n"
               "QPushButton[variant=\"outlined\"][tone=\"error\"] { border: 1px solid %2; padding: 6px 10px; "
               "}\n"
               "QPushButton[variant=\"outlined\"][tone=\"error\"]:focus { border: 2px solid %2; padding: 5px "
               "9px; }\n")
               .arg(rgba(s.error), rgba(s.error, 0.6));
    // The base button border is already 2px wide, so a tile without a variant needs no padding
    // correction on focus.
    css += QStringLiteral(
               "QPushButton[tile=\"true\"] { border-radius: 10px; padding: 8px 10px; text-align: left; "
               "color: %1; }\n"
               "QPushButton[tile=\"true\"]:focus { border: 2px solid %2; }\n")
               .arg(rgba(s.onSurface), accentColor);
    // Only recolours the border, leaving its width to the other rules. A filled button has the
    // accent as its background, where an accent ring would not show, so its ring uses the text
    // colour at 55%.
    css += QStringLiteral(
               "QPushButton:focus { outline: none; border-color: %1; }\n"
               "QPushButton[variant=\"filled\"]:focus { border-color: %2; }\n")
               .arg(accentColor, rgba(s.onSurface, 0.55));
    // Lets the surface behind a scroll area show through. The QWidget in the middle of the chain
    // is the viewport; the content widget must be named scrollContent to match.
    css += QStringLiteral(
        "QScrollArea, QScrollArea > QWidget > QWidget#scrollContent { background: transparent; border: none; "
        "}\n");
    // Turns a radio button into a chip: indicator and spacing shrink to nothing, so only the fill
    // shows the choice. When checked, the border takes the fill's colour and the outline
    // disappears into it.
    css += QStringLiteral(
               "QRadioButton[choiceChip=\"true\"] { border: 1px solid %1; border-radius: 8px; padding: 6px "
               "12px; }\n"
               "QRadioButton[choiceChip=\"true\"]:checked { background-color: %2; border-color: %2; color: "
               "%3; }\n"
               "QRadioButton[choiceChip=\"true\"]:focus { border: 2px solid %4; }\n"
               "QRadioButton[choiceChip=\"true\"] { spacing: 0px; }\n"
               "QRadioButton[choiceChip=\"true\"]::indicator { width: 0px; height: 0px; border: none; image: "
               "none; }\n")
               .arg(rgba(s.outline), rgba(s.secondaryContainer), rgba(s.onSecondaryContainer), accentColor);
    // The grid's toolbar and filter rows are denser than a dialog's buttons, so that they take two lines
    // in every language and leave the height to the clips.
    css += QStringLiteral(
        "QWidget#clipsGridToolbar QPushButton[variant=\"outlined\"], QWidget#clipsGridOriginRow "
        "QPushButton[variant=\"outlined\"], QWidget#clipsGridFolderRow QPushButton[variant=\"outlined\"] {"
        " padding: 8px 16px; }\n"
        "QWidget#clipsGridToolbar QPushButton[variant=\"outlined\"]:focus, QWidget#clipsGridOriginRow "
        "QPushButton[variant=\"outlined\"]:focus, QWidget#clipsGridFolderRow "
        "QPushButton[variant=\"outlined\"]:focus { padding: 7px 15px; }\n"
        "QWidget#clipsGridToolbar QPushButton[variant=\"filled\"] { padding: 7px 18px; }\n");
    // A drop-down among the filter chips: their height, border and padding, and a whole arrow.
    css += QStringLiteral(
               "QComboBox[filterBox=\"true\"] { background-color: transparent; border: 1px solid %1;"
               " border-radius: 8px; padding: 8px 30px 8px 14px; }\n"
               "QComboBox[filterBox=\"true\"]:focus { border: 2px solid %2; padding: 7px 29px 7px 13px; }\n"
               "QComboBox[filterBox=\"true\"]::drop-down { subcontrol-origin: padding; subcontrol-position: "
               "center right; width: 26px; border: none; }\n"
               "QComboBox[filterBox=\"true\"]::down-arrow { image: url(:/images/expand_more_%3.svg); "
               "width: 12px; height: 12px; }\n")
               .arg(rgba(s.outline), accentColor,
                    brightness() == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light"));
    // Its list in the theme's colours; the chosen entry's check mark stays visible on the highlight.
    css +=
        QStringLiteral(
            "QComboBox[filterBox=\"true\"] QAbstractItemView { background-color: %1; color: %2; border: 1px "
            "solid %3; selection-background-color: %4; selection-color: %5; outline: none; }\n")
            .arg(rgba(s.surfaceContainerHigh), rgba(s.onSurface), rgba(s.outlineVariant),
                 rgba(s.secondaryContainer), rgba(s.onSecondaryContainer));
    // The card's label rule combines a property with a second type, so it outranks the tone rules:
    // a label with a tone inside a consent card still gets the card's text colour. The
    // themedScrollBars selectors likewise outrank the general scroll bar rules where both set the
    // same property.
    css += QStringLiteral(
               "QFrame[consentCard=\"true\"] { background-color: %1; }\n"
               "QFrame[consentCard=\"true\"] QLabel { color: %2; }\n"
               "QPushButton[versionLink=\"true\"] { color: %3; padding: 2px 4px; }\n"
               "QListWidget { color: %4; }\n"
               "QWidget[themedScrollBars=\"true\"] QScrollBar { background: transparent; width: 10px; "
               "height: 10px; }\n"
               "QWidget[themedScrollBars=\"true\"] QScrollBar::handle { background: %5; border-radius: 4px; "
               "min-height: 32px; min-width: 32px; }\n"
               "QWidget[themedScrollBars=\"true\"] QScrollBar::add-line, QWidget[themedScrollBars=\"true\"] "
               "QScrollBar::sub-line { width: 0px; height: 0px; }\n"
               "QWidget[themedScrollBars=\"true\"] QScrollBar::add-page, QWidget[themedScrollBars=\"true\"] "
               "QScrollBar::sub-page { background: transparent; }\n")
               .arg(rgba(s.secondaryContainer), rgba(s.onSecondaryContainer), rgba(s.onSurfaceVariant, 0.7),
                    rgba(s.onSurface), rgba(s.onSurface, 0.35));
    // A check box's box keeps its outline in both themes; the tick is an image of the resources.
    css += QStringLiteral(
               "QCheckBox { spacing: 8px; }\n"
               "QCheckBox::indicator { width: 14px; height: 14px; border: 2px solid %1; border-radius: 3px;"
               " background-color: transparent; }\n"
               "QCheckBox::indicator:hover { border-color: %2; }\n"
               "QCheckBox::indicator:checked { background-color: %2; border-color: %2;"
               " image: url(:/images/check_white.svg); }\n"
               "QCheckBox::indicator:disabled { border-color: %3; }\n"
               "QCheckBox:focus { outline: none; }\n")
               .arg(rgba(s.onSurfaceVariant), accentColor, rgba(s.onSurface, 0.38));
    // The same two colours as the palette's tooltip roles, so a tooltip looks alike whichever of
    // them styles it.
    css += QStringLiteral("QToolTip { background-color: %1; color: %2; border: none; }\n")
               .arg(rgba(s.inverseSurface), rgba(s.onInverseSurface));
    return css;
}

// Pale on dark and deep on light, so that the text stands out from the background; successColor
// and infoColor choose the same way.
QColor AppTheme::warningColor() const {
    return brightness() == Brightness::dark ? QColor::fromRgba(0xFFFFB74D) : QColor::fromRgba(0xFFB45309);
}

QColor AppTheme::successColor() const {
    return brightness() == Brightness::dark ? QColor::fromRgba(0xFF81C784) : QColor::fromRgba(0xFF2E7D32);
}

QColor AppTheme::infoColor() const {
    return brightness() == Brightness::dark ? QColor::fromRgba(0xFF64B5F6) : QColor::fromRgba(0xFF1565C0);
}

// Judges by the window colour's lightness, from 0 to 255: 1E1E1E gives 30 and counts as dark,
// F0F0F0 gives 240 and counts as light, and exactly 128 is light. It reads the application's
// palette, so once a theme's palette has been set there the answer reflects that theme and not the
// system; ask before applying one.
Brightness systemBrightness() {
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128 ? Brightness::dark : Brightness::light;
}
