#pragma once

#include <QColor>

#include "models/recovered_clip.h"

// Colour roles generated for one brightness from a seed colour: tonal palettes at fixed tones,
// with the hue and chroma of the seed and lightness as the tone (CIELAB L*).
struct ColorScheme {
    Brightness brightness = Brightness::light;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, onInverseSurface;

    static ColorScheme fromSeed(QColor seed, Brightness brightness);
};

// A colour of the given hue and chroma (CIELCh) at the given tone, brought into sRGB by lowering chroma.
QColor toneOf(double hue, double chroma, double tone);
// Hue and chroma of a colour in CIELCh.
void hueAndChroma(const QColor& color, double& hue, double& chroma);
