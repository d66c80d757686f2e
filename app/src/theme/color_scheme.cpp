/*
 * Converts between sRGB and CIELAB and builds a colour scheme from one seed. fromSeed reads the
 * seed's hue and chroma through hueAndChroma and asks toneOf for each role at a fixed tone. toneOf
 * relies on labToRgb to learn whether a colour fits sRGB and lowers the chroma until it does.
 * Nothing is kept between calls, so equal arguments give equal colours.
 */
#include "theme/color_scheme.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// D65 reference white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

double linearize(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// Inverse of linearize: its limit 0.0031308 is about 0.04045 / 12.92, so both functions switch
// branches at the same colour.
double delinearize(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }
// The straight line below 216/24389 (about 0.0089) avoids the cube root's endless slope at black;
// labF(0) is 16/116.
double labF(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; }
// Tests the cube of t, because the limit is set on the value before labF took its root.
double labFInverse(double t) {
    return t * t * t > 216.0 / 24389.0 ? t * t * t : (116.0 * t - 16.0) / (24389.0 / 27.0);
}

// Fills rgb in either case, with clamped channels when the colour does not fit, so only a true
// result means the exact colour.
bool labToRgb(double l, double a, double b, double rgb[3]) {
    const double fy = (l + 16.0) / 116.0;
    const double fx = fy + a / 500.0;
    const double fz = fy - b / 200.0;
    const double x = kXn * labFInverse(fx), y = kYn * labFInverse(fy), z = kZn * labFInverse(fz);
    const double lr = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
    const double lg = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
    const double lb = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
    const double linear[3] = {lr, lg, lb};
    bool inGamut = true;
    for (int i = 0; i < 3; ++i) {
        // The margin absorbs rounding in the matrices: pure white at tone 100 already gives a red
        // of about 1.00000006.
        if (linear[i] < -1e-4 || linear[i] > 1.0001) inGamut = false;
        rgb[i] = delinearize(std::clamp(linear[i], 0.0, 1.0));
    }
    return inGamut;
}

}  // namespace

void hueAndChroma(const QColor& color, double& hue, double& chroma) {
    const double r = linearize(color.redF()), g = linearize(color.greenF()), b = linearize(color.blueF());
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
    const double a = 500.0 * (fx - fy), bb = 200.0 * (fy - fz);
    chroma = std::hypot(a, bb);
    hue = std::atan2(bb, a) * 180.0 / kPi;
    // atan2 yields -180 to 180 degrees; -90 becomes 270.
    if (hue < 0) hue += 360.0;
}

QColor toneOf(double hue, double chroma, double tone) {
    const double radians = hue * kPi / 180.0;
    double rgb[3];
    double low = 0.0, high = chroma;
    // A colour that fits at full chroma needs no search.
    if (labToRgb(tone, chroma * std::cos(radians), chroma * std::sin(radians), rgb)) {
        return QColor::fromRgbF(rgb[0], rgb[1], rgb[2]);
    }
    // Halves the interval between a chroma that fits (low) and one that does not (high). Starting
    // from 48, 24 rounds leave a gap of about 0.000003.
    for (int i = 0; i < 24; ++i) {
        const double mid = (low + high) / 2.0;
        if (labToRgb(tone, mid * std::cos(radians), mid * std::sin(radians), rgb))
            low = mid;
        else
            high = mid;
    }
    // The last probe may have been a rejected one, so rgb is computed again from low.
    labToRgb(tone, low * std::cos(radians), low * std::sin(radians), rgb);
    return QColor::fromRgbF(rgb[0], rgb[1], rgb[2]);
}

ColorScheme ColorScheme::fromSeed(QColor seed, Brightness brightness) {
    double hue = 0, chroma = 0;
    hueAndChroma(seed, hue, chroma);
    // A dull seed is lifted to 48: chroma 20 becomes 48, while 60 stays 60.
    const double primaryChroma = std::max(48.0, chroma);
    auto P = [&](double t) { return toneOf(hue, primaryChroma, t); };
    auto S = [&](double t) { return toneOf(hue, 16.0, t); };
    // Wraps past the full circle, so hue 330 gives 30.
    auto T = [&](double t) { return toneOf(std::fmod(hue + 60.0, 360.0), 24.0, t); };
    auto N = [&](double t) { return toneOf(hue, 4.0, t); };
    auto NV = [&](double t) { return toneOf(hue, 8.0, t); };
    // Hue and chroma are fixed here, so errors look the same for any seed.
    auto E = [&](double t) { return toneOf(25.0, 84.0, t); };

    ColorScheme s;
    s.brightness = brightness;
    if (brightness == Brightness::light) {
        // Each "on" colour lies at least 60 tones from its fill, here 40 against 100 and 90
        // against 10; keep that distance when changing a tone.
        s.primary = P(40), s.onPrimary = P(100), s.primaryContainer = P(90), s.onPrimaryContainer = P(10);
        s.secondary = S(40), s.onSecondary = S(100), s.secondaryContainer = S(90),
        s.onSecondaryContainer = S(10);
        s.tertiary = T(40), s.onTertiary = T(100);
        s.error = E(40), s.onError = E(100), s.errorContainer = E(90), s.onErrorContainer = E(10);
        s.surface = N(98), s.onSurface = N(10), s.onSurfaceVariant = NV(30);
        // In the light scheme the containers darken step by step, from tone 100 to 90.
        s.surfaceContainerLowest = N(100), s.surfaceContainerLow = N(96), s.surfaceContainer = N(94);
        s.surfaceContainerHigh = N(92), s.surfaceContainerHighest = N(90);
        s.outline = NV(50), s.outlineVariant = NV(80);
        s.inverseSurface = N(20), s.onInverseSurface = N(95);
    } else {
        s.primary = P(80), s.onPrimary = P(20), s.primaryContainer = P(30), s.onPrimaryContainer = P(90);
        s.secondary = S(80), s.onSecondary = S(20), s.secondaryContainer = S(30),
        s.onSecondaryContainer = S(90);
        s.tertiary = T(80), s.onTertiary = T(20);
        s.error = E(80), s.onError = E(20), s.errorContainer = E(30), s.onErrorContainer = E(90);
        s.surface = N(6), s.onSurface = N(90), s.onSurfaceVariant = NV(80);
        // In the dark scheme they lighten instead, from 4 to 22, with the surface at 6 between the
        // first two.
        s.surfaceContainerLowest = N(4), s.surfaceContainerLow = N(10), s.surfaceContainer = N(12);
        s.surfaceContainerHigh = N(17), s.surfaceContainerHighest = N(22);
        s.outline = NV(60), s.outlineVariant = NV(30);
        s.inverseSurface = N(90), s.onInverseSurface = N(20);
    }
    return s;
}
