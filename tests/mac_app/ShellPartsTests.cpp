// The plain C++ parts of DaxoUpdater's window: the elapsed-time text and the
// dial gauge's geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "app/mac/DialGeometry.h"
#include "app/mac/ElapsedTime.h"

namespace {

TEST(ElapsedTimeTest, WholeSecondsAsMinutesAndSeconds) {
    struct Case {
        double seconds;
        const char* shown;
    };
    const Case cases[] = {
        {0.0, "00:00"},     {59.9, "00:59"},     {61.0, "01:01"}, {3599.99, "59:59"},
        {6000.0, "100:00"}, {-3.0, "00:00"},  // a clock set back during the run
    };
    for (const Case& c : cases) EXPECT_EQ(ElapsedTimeText(c.seconds), c.shown) << c.seconds;
}

// The unscaled pointer and ornament, as their outlines' bounds.
const ShapeSize kPointer{158.95 - 110.02, 415.99 - 218.05};
const ShapeSize kOrnament{266.06 - 237.52, 355.06 - 135.25};

TEST(DialGeometryTest, DefaultDialIn128Square) {
    const DialGeometry d = ComputeDialGeometry(0, 0, 128, 128, 56, 9, kPointer, kOrnament);
    EXPECT_NEAR(d.sweep, 196.2, 1e-4);
    EXPECT_NEAR(d.endAngle, -8.1, 1e-4);  // the ends dip below the centre
    EXPECT_FLOAT_EQ(d.cx, 64.0f);
    // The height allows 128 / (1 + sin 8.1°) - 8; the width's 56 is smaller.
    EXPECT_NEAR(d.cy, 0.1409012 * (128 / 1.1409012 - 8) + 4, 1e-3);
    EXPECT_FLOAT_EQ(d.baseRadius, 56.0f);
    EXPECT_FLOAT_EQ(d.outerRadius, 56.0f);
    EXPECT_NEAR(d.innerRadius, 8.4, 1e-5);
    EXPECT_NEAR(d.labelDistance, 44.8, 1e-4);
    EXPECT_NEAR(d.margin, 10.439, 1e-2);
    EXPECT_NEAR(d.ornamentAngle, 10.821, 1e-2);
    ASSERT_EQ(d.tickCount, 9);

    const double labels[] = {0, 13, 25, 38, 50, 63, 75, 88, 100};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(TickValue(d, i), labels[i]) << i;
    EXPECT_FLOAT_EQ(TickAngle(d, 0), d.endAngle + d.margin + d.usableSweep);  // value 0 on the left
    EXPECT_FLOAT_EQ(TickAngle(d, 8), d.endAngle + d.margin);
    EXPECT_FLOAT_EQ(PointerAngle(d, 0), TickAngle(d, 0));
    EXPECT_FLOAT_EQ(PointerAngle(d, 100), TickAngle(d, 8));
    EXPECT_NEAR(PointerAngle(d, 50), 90.0, 1e-4);
}

TEST(DialGeometryTest, TickCountIsWhatFits) {
    struct Case {
        double size;
        float curvature;
        int ticks;
        int drawn;
    };
    const Case cases[] = {
        {128, 56, 9, 9},
        {128, 56, 21, 16},  // 175.3° of usable sweep hold 16 ornaments of 10.8°
        {128, 0, 21, 3},    // a 45° dial: 26.7° for ornaments of 8.6°
        {400, 0, 21, 3},    // the sizes scale with the dial: so does what fits
        {16, 56, 9, 0},     // no room inside the 8-point margins: no dial at all
        {12, 56, 9, 0},
    };
    for (const Case& c : cases) {
        const DialGeometry d = ComputeDialGeometry(0, 0, c.size, c.size, c.curvature, c.ticks, kPointer, kOrnament);
        EXPECT_EQ(d.tickCount, c.drawn) << c.size << " curvature " << c.curvature << " ticks " << c.ticks;
    }
}

// One tick alone stands in the middle, where the pointer shows 50, labelled 50.
TEST(DialGeometryTest, OneTickStandsInTheMiddle) {
    DialGeometry d = ComputeDialGeometry(0, 0, 128, 128, 56, 9, kPointer, kOrnament);
    d.tickCount = 1;
    EXPECT_FLOAT_EQ(TickAngle(d, 0), PointerAngle(d, 50));
    EXPECT_EQ(TickValue(d, 0), 50.0);
}

TEST(DialGeometryTest, LevelForPointHoldsWithinTheSweep) {
    const DialGeometry d = ComputeDialGeometry(0, 0, 128, 128, 56, 9, kPointer, kOrnament);
    const float start = d.endAngle + d.margin;
    const float end = start + d.usableSweep;
    const double r = (d.innerRadius + d.outerRadius) / 2;
    auto at = [&](double degrees) {
        const double a = degrees * M_PI / 180.0;
        return LevelForPoint(d.cx + r * std::cos(a), d.cy + r * std::sin(a), d.cx, d.cy, start, end);
    };
    EXPECT_NEAR(at(90), 50.0, 1e-3);
    EXPECT_NEAR(at(end), 0.0, 1e-3);
    EXPECT_NEAR(at(start), 100.0, 1e-3);
    EXPECT_EQ(at(180 - d.endAngle - d.margin / 2), 0.0f);  // in the left end's margin
    EXPECT_EQ(at(d.endAngle + d.margin / 2), 100.0f);      // in the right end's margin
    EXPECT_EQ(at(-60), 100.0f);                              // below the centre, right
    EXPECT_EQ(at(240), 0.0f);                                // below the centre, left
    EXPECT_TRUE(std::isnan(LevelForPoint(d.cx, d.cy, d.cx, d.cy, start, end)));
}

}  // namespace
