/*
 * Derives the whole dial from the view's size and the curvature: first the sweep, then the largest
 * base radius the width and height allow, then every part as a share of it. TickAngle and
 * PointerAngle place values on the resulting usable sweep, running from the left end down to the
 * right. LevelForPoint goes the other way, from a point to a value.
 */
#include "app/mac/DialGeometry.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kMargin = 8.0f;  // between the dial and the view's sides

float Radians(float degrees) { return static_cast<float>(degrees * kPi / 180.0); }
float Degrees(float radians) { return static_cast<float>(radians * 180.0 / kPi); }

// The width of `shape` scaled to `height`, as scaleBounds:toHeight: scales it.
float ScaledWidth(ShapeSize shape, float height) {
    const float scale = static_cast<float>(height / shape.height);
    return static_cast<float>(scale * shape.width);
}

}  // namespace

DialGeometry ComputeDialGeometry(double x, double y, double width, double height, float curvature, int ticks,
                                 ShapeSize pointer, ShapeSize ornament) {
    DialGeometry d;
    // Curvature 0 to 100 gives 45 to 315 degrees; 56 gives S = 196.2 and e = -8.1.
    const float S = curvature / 100.0f * 270.0f + 45.0f;
    const float e = 90.0f - S / 2.0f;
    d.sweep = S;
    d.endAngle = e;
    d.cx = static_cast<float>(x + width / 2.0);

    float L;
    if (S <= 180.0f) {
        // For a view at x = 0, half of L is the distance from the centre to the view's side along
        // the frame's end edge, so a narrow fan may have a radius longer than half the width.
        const float t = std::tan(Radians(e)) * d.cx;
        L = 2.0f * std::sqrt(t * t + d.cx * d.cx);
    } else {
        L = static_cast<float>(width);
    }
    const float h = L / 2.0f - kMargin;
    // Above 180 degrees the frame's ends dip below the centre by this share of the radius, so the
    // height must hold 1 + f radii.
    const float f = S > 180.0f ? std::fabs(std::sin(Radians(e))) : 0.0f;
    const float g0 = static_cast<float>(height) / (1.0f + f) - kMargin;
    const float g = g0 > h ? h : g0;
    d.baseRadius = g;
    d.cy = static_cast<float>(y) + f * g0 + 4.0f;
    d.innerRadius = 0.15f * g;
    if (S < 180.0f) {
        // In a narrow fan the inner arc's ends lie s above the centre. Lowering the centre by s
        // uses that empty strip, and the outer radius grows by as much, up to the width's limit.
        const float s = d.innerRadius * std::sin(Radians(e));
        d.cy -= s;
        d.outerRadius = g + s;
        if (d.outerRadius > h) d.outerRadius = h;
    } else {
        d.outerRadius = g;
    }

    d.pointerHeight = 0.55f * g;
    d.labelFontSize = 0.09f * g;
    d.tickHeight = 0.05f * g;
    d.ornamentHeight = 0.40f * g;
    d.spacing = 0.02f * g;
    d.labelDistance = d.outerRadius - d.tickHeight - d.labelFontSize - 3.0f * d.spacing;

    // Arc length over radius gives the angle: 0.67 of the pointer's width, measured halfway out.
    d.margin = Degrees(0.67f * ScaledWidth(pointer, d.pointerHeight) / (d.outerRadius / 2.0f));
    d.usableSweep = S - 2.0f * d.margin;
    d.ornamentAngle = Degrees(ScaledWidth(ornament, d.ornamentHeight) /
                              ((d.innerRadius + d.labelDistance - d.ornamentHeight) / 2.0f));
    // A view no larger than its margins has no dial: its sizes would be zero or negative.
    d.fits = g > 0.0f && std::isfinite(d.usableSweep) && std::isfinite(d.ornamentAngle);
    const float quotient = d.usableSweep / d.ornamentAngle;
    // Only whole ornaments count: a quotient of 8.2 allows 8 ticks. The tests before the
    // conversion keep a NaN out of it.
    const int fit = d.fits && quotient > 0.0f ? static_cast<int>(quotient) : 0;
    d.tickCount = ticks < fit ? ticks : fit;
    return d;
}

float TickAngle(const DialGeometry& d, int i) {
    // A lone tick would make the step below divide by zero.
    if (d.tickCount == 1) return d.endAngle + d.margin + d.usableSweep / 2.0f;
    const float step = d.usableSweep / static_cast<float>(d.tickCount - 1);
    return d.endAngle + d.margin + static_cast<float>(d.tickCount - 1 - i) * step;
}

double TickValue(const DialGeometry& d, int i) {
    if (d.tickCount == 1) return 50.0;
    const double valueStep = 100.0 / (d.tickCount - 1);
    // Nine ticks are 12.5 apart, and halves round up: tick 1 is labelled 13, tick 3 38.
    return std::round(i * valueStep);
}

float PointerAngle(const DialGeometry& d, float speed) {
    return d.endAngle + d.margin + d.usableSweep * (1.0f - speed / 100.0f);
}

float LevelForPoint(double px, double py, double cx, double cy, float start, float end) {
    if (px == cx && py == cy) return std::numeric_limits<float>::quiet_NaN();
    // atan covers only -90 to 90 degrees; adding 180 left of the centre extends that to 270, with
    // the jump straight down, in the dial's gap. Directly above or below, the quotient is infinite
    // and gives 90 or -90.
    float theta = Degrees(static_cast<float>(std::atan((py - cy) / (px - cx))));
    if (px < cx) theta += 180.0f;
    if (theta > end)
        theta = end;
    else if (theta < start)
        theta = start;
    // With start 0 and end 180, an angle of 45 gives 75. The two must differ.
    return (end - theta) / (end - start) * 100.0f;
}
