// The dial gauge as AppKit draws it: its setters, its outline and the mouse,
// and the gauge drawn to a bitmap with the pointer where the speed puts it.
#import <Cocoa/Cocoa.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#import "app/mac/SpeedometerView.h"
#import "app/mac/SpeedyCategories.h"
#include "app/mac/DialGeometry.h"
#include "tests/support/AppSession.h"

// A path drawn as the gauge draws a label: filled blue, its outline black.
@interface PathView : NSView {
    NSBezierPath* path;
}
- (void)setPath:(NSBezierPath*)shape;
@end

@implementation PathView
- (void)dealloc {
    [path release];
    [super dealloc];
}
- (void)setPath:(NSBezierPath*)shape {
    [path release];
    path = [shape retain];
}
- (void)drawRect:(NSRect)rect {
    (void)rect;
    [path setLineWidth:0.5];
    [[NSColor blueColor] set];
    [path fill];
    [[NSColor blackColor] set];
    [path stroke];
}
@end

namespace {

// GNUstep set up once for the test process, on a display of its own.
class GaugeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(macapp::TestDisplay().empty()) << "no Xvfb";
        gnustep = new macapp::PrivateGnustep();
        [NSApplication sharedApplication];
    }
    // GNUstep stays up until the process ends; the notification server goes with the fixture.
    static void TearDownTestSuite() {
        delete gnustep;
        gnustep = nullptr;
    }

    void SetUp() override {
        pool = [[NSAutoreleasePool alloc] init];
        window = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, 420, 420)
                                             styleMask:NSBorderlessWindowMask
                                               backing:NSBackingStoreBuffered
                                                 defer:NO];
        // GNUstep caches a view's drawing through its window, which must be on screen.
        [window orderFront:nil];
    }
    void TearDown() override {
        [window release];
        [pool release];
    }

    // A gauge of `size` in the window, at (10, 10) of its content view.
    SpeedometerView* Gauge(double size) {
        SpeedometerView* view = [[[SpeedometerView alloc] initWithFrame:NSMakeRect(10, 10, size, size)] autorelease];
        [[window contentView] addSubview:view];
        return view;
    }

    DialGeometry Geometry(SpeedometerView* view) {
        const NSRect p = [[view speedPointerPath] bounds];
        const NSRect o = [[view ornamentPath] bounds];
        const NSRect b = [view bounds];
        return ComputeDialGeometry(b.origin.x, b.origin.y, b.size.width, b.size.height, [view curvature], [view ticks],
                                   ShapeSize{p.size.width, p.size.height}, ShapeSize{o.size.width, o.size.height});
    }

    static NSBitmapImageRep* Draw(NSView* view) {
        NSBitmapImageRep* rep = [view bitmapImageRepForCachingDisplayInRect:[view bounds]];
        [view display];
        [view cacheDisplayInRect:[view bounds] toBitmapImageRep:rep];
        if (const char* keep = getenv("DAXO_GAUGE_PNG"))
            [[rep representationUsingType:NSPNGFileType properties:[NSDictionary dictionary]]
                writeToFile:[NSString stringWithFormat:@"%s-%p.png", keep, view]
                 atomically:YES];
        return rep;
    }

    // Pixels whose colour `match` accepts (0..255 each), as view points (y upwards).
    // Read from the rep's bytes: 8-bit samples, rows from the top.
    template <class Match>
    static std::vector<NSPoint> Pixels(NSBitmapImageRep* rep, Match match) {
        std::vector<NSPoint> found;
        EXPECT_EQ([rep bitsPerSample], 8);
        const NSInteger w = [rep pixelsWide], h = [rep pixelsHigh], spp = [rep samplesPerPixel];
        const bool alphaFirst = ([rep bitmapFormat] & NSAlphaFirstBitmapFormat) != 0;
        const unsigned char* data = [rep bitmapData];
        for (NSInteger y = 0; y < h; ++y)
            for (NSInteger x = 0; x < w; ++x) {
                const unsigned char* px = data + y * [rep bytesPerRow] + x * spp;
                const int off = alphaFirst && spp == 4 ? 1 : 0;
                const int a = spp == 4 ? px[alphaFirst ? 0 : 3] : 255;
                if (match(px[off], px[off + 1], px[off + 2], a))
                    found.push_back(NSMakePoint(x + 0.5, static_cast<double>(h - y) - 0.5));
            }
        return found;
    }

    static bool Red(int r, int g, int b, int a) { return a > 230 && r > 200 && g < 50 && b < 50; }
    // Anything drawn on the window's grey. (The labels are too small for their blue
    // to survive their black rim.)
    static bool Ink(int r, int g, int b, int) { return std::abs(r - 0xAA) + std::abs(g - 0xAA) + std::abs(b - 0xAA) > 60; }

    NSEvent* Mouse(NSEventType type, SpeedometerView* view, NSPoint local) {
        return [NSEvent mouseEventWithType:type
                                  location:[view convertPoint:local toView:nil]
                             modifierFlags:0
                                 timestamp:0
                              windowNumber:[window windowNumber]
                                   context:nil
                               eventNumber:0
                                clickCount:1
                                  pressure:1.0];
    }

    static NSPoint OnDial(const DialGeometry& d, double degrees) {
        const double r = (d.innerRadius + d.outerRadius) / 2, a = degrees * M_PI / 180.0;
        return NSMakePoint(d.cx + r * std::cos(a), d.cy + r * std::sin(a));
    }

    static macapp::PrivateGnustep* gnustep;
    NSAutoreleasePool* pool = nil;
    NSWindow* window = nil;
};

macapp::PrivateGnustep* GaugeTest::gnustep = nullptr;

TEST_F(GaugeTest, SettersClampAndRedrawOnlyOnChange) {
    SpeedometerView* view = Gauge(128);
    EXPECT_EQ([view speed], 30.0f);
    EXPECT_EQ([view curvature], 56.0f);
    EXPECT_EQ([view ticks], 9);
    struct Case {
        float value;
        float stored;
    };
    const Case speeds[] = {{150, 100}, {-5, 0}, {62.5f, 62.5f}, {NAN, 62.5f}};
    for (const Case& c : speeds) {
        [view setSpeed:c.value];
        EXPECT_EQ([view speed], c.stored) << c.value;
        [view setCurvature:c.value];
        EXPECT_EQ([view curvature], c.stored) << c.value;
    }
    const int ticks[][2] = {{1, 3}, {40, 21}, {12, 12}};
    for (const auto& t : ticks) {
        [view setTicks:t[0]];
        EXPECT_EQ([view ticks], t[1]) << t[0];
    }

    [view setNeedsDisplay:NO];
    [view setSpeed:62.5f];  // the value it has
    EXPECT_FALSE([view needsDisplay]);
    [view setSpeed:63.0f];
    EXPECT_TRUE([view needsDisplay]);
}

// Each setter of what the dial shows asks for a redraw when the value it keeps
// changes, and only then; what the drawing does not show asks for none. The
// rows run in order on one gauge.
TEST_F(GaugeTest, RedrawIsAskedForExactlyWhenTheDrawingChanges) {
    SpeedometerView* view = Gauge(128);
    NSBezierPath* outline = [NSBezierPath bezierPathWithRect:NSMakeRect(0, 0, 5, 5)];
    struct Row {
        const char* what;
        std::function<void()> act;
        bool redraws;
    };
    const Row rows[] = {
        {"speed to 40", [&] { [view setSpeed:40.0f]; }, true},
        {"speed 40 again", [&] { [view setSpeed:40.0f]; }, false},
        {"speed to 40.5", [&] { [view setSpeed:40.5f]; }, true},
        {"speed 150, kept as 100", [&] { [view setSpeed:150.0f]; }, true},
        {"speed 120, still 100", [&] { [view setSpeed:120.0f]; }, false},
        {"speed -1, kept as 0", [&] { [view setSpeed:-1.0f]; }, true},
        {"speed -7, still 0", [&] { [view setSpeed:-7.0f]; }, false},
        {"speed NaN", [&] { [view setSpeed:NAN]; }, false},
        {"curvature 56 again", [&] { [view setCurvature:56.0f]; }, false},
        {"curvature to 70", [&] { [view setCurvature:70.0f]; }, true},
        {"curvature 101, kept as 100", [&] { [view setCurvature:101.0f]; }, true},
        {"curvature 300, still 100", [&] { [view setCurvature:300.0f]; }, false},
        {"curvature -2, kept as 0", [&] { [view setCurvature:-2.0f]; }, true},
        {"curvature NaN", [&] { [view setCurvature:NAN]; }, false},
        {"ticks 9 again", [&] { [view setTicks:9]; }, false},
        {"ticks to 10", [&] { [view setTicks:10]; }, true},
        {"ticks 40, kept as 21", [&] { [view setTicks:40]; }, true},
        {"ticks 22, still 21", [&] { [view setTicks:22]; }, false},
        {"ticks 2, kept as 3", [&] { [view setTicks:2]; }, true},
        {"ticks 0, still 3", [&] { [view setTicks:0]; }, false},
        {"dragging flag", [&] { [view setDraggingIndicator:YES]; }, false},
        {"outline of the last drawing", [&] { [view setBoundingFrame:outline]; }, false},
        {"sweep of the last drawing",
         [&] { [view saveSweepWithCenter:NSMakePoint(3, 4) startAngle:10.0f endAngle:170.0f]; }, false},
    };
    for (const Row& row : rows) {
        [view setNeedsDisplay:NO];
        row.act();
        EXPECT_EQ(static_cast<bool>([view needsDisplay]), row.redraws) << row.what;
    }
}

// The pointer is the red that moves: red where it is drawn at `speed` and not
// where it is drawn far away. (The ornament of value 100 is red as well; the
// pointer away from both keeps it whole.)
TEST_F(GaugeTest, PointerIsDrawnWhereTheSpeedPutsIt) {
    SpeedometerView* view = Gauge(128);
    const DialGeometry d = Geometry(view);
    auto redPixels = [&](float speed) {
        [view setSpeed:speed];
        std::vector<NSPoint> red = Pixels(Draw(view), Red);
        std::set<std::pair<int, int>> at;
        for (const NSPoint& p : red) at.insert({static_cast<int>(p.x), static_cast<int>(p.y)});
        return at;
    };
    for (float speed : {0.0f, 30.0f, 62.5f, 100.0f}) {
        SCOPED_TRACE(speed);
        const auto here = redPixels(speed);
        const auto away = redPixels(speed < 50 ? 75.0f : 25.0f);
        double x = 0, y = 0;
        int count = 0;
        for (const auto& p : here)
            if (away.count(p) == 0) {
                x += p.first + 0.5;
                y += p.second + 0.5;
                ++count;
            }
        ASSERT_GT(count, 5);  // at 100 the pointer covers the red ornament: only its rim differs
        const double angle = std::atan2(y / count - d.cy, x / count - d.cx) * 180.0 / M_PI;
        EXPECT_NEAR(angle, PointerAngle(d, speed), 3.0);
    }
    // The labels: ink in the ring between the ornaments and the ticks, where nothing else is drawn.
    int label = 0;
    for (const NSPoint& p : Pixels(Draw(view), Ink)) {
        const double r = std::hypot(p.x - d.cx, p.y - d.cy);
        if (r > d.labelDistance && r < d.labelDistance + d.labelFontSize * 1.2) ++label;
    }
    EXPECT_GT(label, 20);
}

// The ticks as drawn: ornament i in green blended toward yellow, then yellow
// toward red, by i / (N - 1); its label the number of its value. A label is told
// by its drawing: the text expected, drawn alone where label i goes, matches
// the gauge's pixels there, and its neighbours and the other end's label do not.
TEST_F(GaugeTest, TicksAreColouredAndLabelledByTheirValue) {
    SpeedometerView* view = Gauge(400);
    const DialGeometry d = Geometry(view);
    ASSERT_EQ(d.tickCount, 9);
    [view setSpeed:100.0f];
    NSBitmapImageRep* pointerRight = Draw(view);
    [view setSpeed:0.0f];
    NSBitmapImageRep* pointerLeft = Draw(view);

    auto colourAt = [](NSBitmapImageRep* rep, NSPoint p) {
        NSColor* c = [[rep colorAtX:static_cast<NSInteger>(p.x) y:[rep pixelsHigh] - 1 - static_cast<NSInteger>(p.y)]
            colorUsingColorSpaceName:NSCalibratedRGBColorSpace];
        return std::vector<int>{static_cast<int>(std::lround([c redComponent] * 255)),
                                static_cast<int>(std::lround([c greenComponent] * 255)),
                                static_cast<int>(std::lround([c blueComponent] * 255))};
    };
    NSFont* font = [[NSFont labelFontOfSize:d.labelFontSize] printerFont];
    // A window like the gauge's, for a label drawn alone: views are cached
    // through their window, and this one holds nothing else.
    NSWindow* blank = [[[NSWindow alloc] initWithContentRect:[window frame]
                                                   styleMask:NSBorderlessWindowMask
                                                     backing:NSBackingStoreBuffered
                                                       defer:NO] autorelease];
    [blank orderFront:nil];
    const int n = d.tickCount;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        const bool leftHalf = i < n / 2;  // drawn with the pointer at the other end
        NSBitmapImageRep* rep = leftHalf ? pointerRight : pointerLeft;

        const double t = static_cast<double>(i) / (n - 1);
        const std::vector<int> expected = t <= 0.5 ? std::vector<int>{static_cast<int>(std::lround(2 * t * 255)), 255, 0}
                                                   : std::vector<int>{255, static_cast<int>(std::lround((2 - 2 * t) * 255)), 0};
        const double angle = TickAngle(d, i) * M_PI / 180.0, middle = (d.innerRadius + d.labelDistance) / 2.0;
        const std::vector<int> drawn =
            colourAt(rep, NSMakePoint(d.cx + middle * std::cos(angle), d.cy + middle * std::sin(angle)));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(drawn[k], expected[k], 12) << "channel " << k;

        // The outline of a text placed where label i goes, in view coordinates.
        auto labelPath = [&](const std::string& text) {
            NSBezierPath* label = [[NSString stringWithUTF8String:text.c_str()] bezierWithFont:font];
            [label transformUsingAffineTransform:[[NSAffineTransform transform]
                                                       scaleBounds:[label bounds]
                                                          toHeight:[label bounds].size.height
                                               centeredAboveOrigin:d.labelDistance - [font descender]]];
            NSAffineTransform* place = [NSAffineTransform transform];
            [place translateXBy:d.cx yBy:d.cy];
            [place rotateByDegrees:TickAngle(d, i) - 90.0f];
            [label transformUsingAffineTransform:place];
            return label;
        };
        // How many pixels near label i differ from the text drawn alone there as the gauge draws a label.
        auto mismatch = [&](const std::string& text) {
            NSBezierPath* label = labelPath(text);
            PathView* alone = [[[PathView alloc] initWithFrame:[view frame]] autorelease];
            [alone setPath:label];
            [[blank contentView] addSubview:alone];
            NSBitmapImageRep* drawnAlone = Draw(alone);
            [alone removeFromSuperview];
            const NSRect near = NSIntersectionRect(NSInsetRect([label bounds], -2, -2), [view bounds]);
            int differ = 0;
            for (double x = std::floor(NSMinX(near)) + 0.5; x < NSMaxX(near); x += 1)
                for (double y = std::floor(NSMinY(near)) + 0.5; y < NSMaxY(near); y += 1) {
                    const std::vector<int> g = colourAt(rep, NSMakePoint(x, y));
                    const std::vector<int> l = colourAt(drawnAlone, NSMakePoint(x, y));
                    if (std::abs(g[0] - l[0]) + std::abs(g[1] - l[1]) + std::abs(g[2] - l[2]) > 90) ++differ;
                }
            return differ;
        };
        const int value = static_cast<int>(TickValue(d, i));
        const std::string text = std::to_string(value);
        const int least = mismatch(text);
        std::set<std::string> others = {std::to_string(value + 1),
                                        std::to_string(static_cast<int>(TickValue(d, n - 1 - i)))};
        if (value > 0) others.insert(std::to_string(value - 1));
        others.erase(text);
        for (const std::string& other : others) {
            const int more = mismatch(other);
            EXPECT_GT(more, least + 5) << text << " drawn: " << least << " pixels differ; as " << other << ": " << more;
        }
        EXPECT_LT(least, 20) << text;
    }
}

TEST_F(GaugeTest, TooSmallAViewDrawsNoDial) {
    SpeedometerView* view = Gauge(12);
    EXPECT_TRUE(Pixels(Draw(view), Ink).empty());
    EXPECT_EQ([view hitTest:NSMakePoint(16, 16)], nil);
}

// Clicks count inside the dial's outline only; beyond the last tick they give its end's value.
TEST_F(GaugeTest, MouseSetsTheValueInsideTheOutline) {
    SpeedometerView* view = Gauge(128);
    EXPECT_EQ([view hitTest:NSMakePoint(74, 74)], nil);  // nothing drawn yet: no outline
    Draw(view);
    const DialGeometry d = Geometry(view);
    auto inSuperview = [&](NSPoint p) { return NSMakePoint(p.x + 10, p.y + 10); };
    EXPECT_EQ([view hitTest:inSuperview(OnDial(d, 90))], view);
    EXPECT_EQ([view hitTest:inSuperview(NSMakePoint(2, 124))], nil);  // a corner, outside the dial
    EXPECT_EQ([view hitTest:inSuperview(NSMakePoint(d.cx, d.cy))], nil);  // inside the inner arc

    [view mouseDown:Mouse(NSLeftMouseDown, view, OnDial(d, 180 - d.endAngle - d.margin / 2))];
    EXPECT_EQ([view speed], 0.0f);
    EXPECT_TRUE([view draggingIndicator]);
    [view mouseDragged:Mouse(NSLeftMouseDragged, view, OnDial(d, d.endAngle + d.margin / 2))];
    EXPECT_EQ([view speed], 100.0f);
    [view mouseDragged:Mouse(NSLeftMouseDragged, view, NSMakePoint(2, 124))];  // left the outline
    EXPECT_EQ([view speed], 100.0f);
    [view mouseDragged:Mouse(NSLeftMouseDragged, view, OnDial(d, 90))];
    EXPECT_NEAR([view speed], 50.0f, 1e-3);
    [view mouseUp:Mouse(NSLeftMouseUp, view, OnDial(d, 90))];
    EXPECT_FALSE([view draggingIndicator]);

    [view mouseDown:Mouse(NSLeftMouseDown, view, NSMakePoint(2, 124))];  // outside: nothing
    EXPECT_NEAR([view speed], 50.0f, 1e-3);
    EXPECT_FALSE([view draggingIndicator]);
}

TEST_F(GaugeTest, TransformHelpersMapRectangles) {
    NSAffineTransform* map = [[NSAffineTransform transform] mapFrom:NSMakeRect(0, 0, 10, 20) to:NSMakeRect(5, 5, 20, 10)];
    NSPoint p = [map transformPoint:NSMakePoint(10, 20)];
    EXPECT_DOUBLE_EQ(p.x, 25);
    EXPECT_DOUBLE_EQ(p.y, 15);

    // A 10 x 40 shape, scaled to height 20, centred on x 100, lower edge 5 above y 50.
    NSAffineTransform* place = [[NSAffineTransform transform] scaleBounds:NSMakeRect(30, 40, 10, 40)
                                                                 toHeight:20
                                                         centeredDistance:5
                                                               abovePoint:NSMakePoint(100, 50)];
    p = [place transformPoint:NSMakePoint(30, 40)];
    EXPECT_DOUBLE_EQ(p.x, 97.5);
    EXPECT_DOUBLE_EQ(p.y, 55);
    p = [place transformPoint:NSMakePoint(40, 80)];
    EXPECT_DOUBLE_EQ(p.x, 102.5);
    EXPECT_DOUBLE_EQ(p.y, 75);

    NSAffineTransform* flip = [[NSAffineTransform transform] flipVertical:NSMakeRect(3, 4, 10, 30)];
    p = [flip transformPoint:NSMakePoint(7, 10)];
    EXPECT_DOUBLE_EQ(p.x, 7);
    EXPECT_DOUBLE_EQ(p.y, 20);
}

// A label's outline comes out upright: "7" is wide at its top and narrow at its foot.
TEST_F(GaugeTest, LabelOutlinesAreUpright) {
    NSFont* font = [[NSFont labelFontOfSize:40] printerFont];
    NSBezierPath* seven = [@"7" bezierWithFont:font];
    ASSERT_FALSE([seven isEmpty]);
    EXPECT_TRUE([@"" bezierWithFont:font] == nil || [[@"" bezierWithFont:font] isEmpty]);
    const NSRect b = [seven bounds];
    auto widthAt = [&](double fraction) {
        const double y = b.origin.y + fraction * b.size.height;
        int inside = 0;
        for (double x = b.origin.x; x <= NSMaxX(b); x += 0.25)
            if ([seven containsPoint:NSMakePoint(x, y)]) ++inside;
        return inside;
    };
    EXPECT_GT(widthAt(0.95), 2 * widthAt(0.05));
}

// Each call gives the outline of its own text and size, and what one caller
// does to its outline is not seen by the next.
TEST_F(GaugeTest, LabelOutlinesFollowTextAndSizeAndAreTheCallersOwn) {
    struct Case {
        NSString* text;
        CGFloat size;
    };
    const Case cases[] = {{@"7", 40}, {@"7", 20}, {@"100", 40}, {@"100", 9}};
    std::vector<NSRect> first;
    for (const Case& c : cases) {
        NSFont* font = [[NSFont labelFontOfSize:c.size] printerFont];
        NSBezierPath* outline = [c.text bezierWithFont:font];
        ASSERT_FALSE([outline isEmpty]) << [c.text UTF8String] << " at " << c.size;
        first.push_back([outline bounds]);
        NSAffineTransform* move = [NSAffineTransform transform];
        [move translateXBy:100 yBy:50];
        [move scaleBy:3];
        [outline transformUsingAffineTransform:move];
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::string([cases[i].text UTF8String]) + " at " + std::to_string(cases[i].size));
        NSFont* font = [[NSFont labelFontOfSize:cases[i].size] printerFont];
        const NSRect again = [[cases[i].text bezierWithFont:font] bounds];
        EXPECT_TRUE(NSEqualRects(again, first[i])) << NSStringFromRect(again).UTF8String << " after "
                                                   << NSStringFromRect(first[i]).UTF8String;
    }
    // Half the size, half the height; another text, another width.
    EXPECT_NEAR(first[1].size.height / first[0].size.height, 0.5, 0.08);
    EXPECT_NEAR(first[3].size.height / first[2].size.height, 9.0 / 40.0, 0.08);
    EXPECT_GT(first[2].size.width, 2 * first[0].size.width);
}

// The dial is kept between drawings: after a change of curvature, ticks or size
// the gauge draws as a new gauge made that way does, not as it was.
TEST_F(GaugeTest, ChangedGaugeDrawsAsANewOneMadeSo) {
    struct Case {
        const char* what;
        std::function<void(SpeedometerView*)> change;
        double size;
    };
    const Case cases[] = {
        {"curvature 90", [](SpeedometerView* v) { [v setCurvature:90.0f]; }, 200},
        {"ticks 5", [](SpeedometerView* v) { [v setTicks:5]; }, 200},
        {"size 150", [](SpeedometerView* v) { [v setFrameSize:NSMakeSize(150, 150)]; }, 150},
        {"speed 80", [](SpeedometerView* v) { [v setSpeed:80.0f]; }, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpeedometerView* changed = Gauge(200);
        Draw(changed);
        c.change(changed);
        NSBitmapImageRep* drawn = Draw(changed);
        const std::vector<unsigned char> a([drawn bitmapData],
                                           [drawn bitmapData] + [drawn bytesPerRow] * [drawn pixelsHigh]);
        [changed removeFromSuperview];  // the window holds what its views drew
        SpeedometerView* fresh = Gauge(c.size);
        c.change(fresh);
        NSBitmapImageRep* expected = Draw(fresh);
        ASSERT_EQ([drawn pixelsWide], [expected pixelsWide]);
        ASSERT_EQ([drawn pixelsHigh], [expected pixelsHigh]);
        ASSERT_EQ([drawn bytesPerRow], [expected bytesPerRow]);
        const unsigned char* b = [expected bitmapData];
        int differ = 0;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::abs(a[i] - b[i]) > 2) ++differ;
        EXPECT_EQ(differ, 0);
        [fresh removeFromSuperview];
    }
}

// A view whose bounds begin elsewhere than at zero (scrolled, or laid out so by
// its owner) shows the same dial at the same speed.
TEST_F(GaugeTest, BoundsAwayFromZeroDrawTheSamePicture) {
    SpeedometerView* plain = Gauge(160);
    [plain setSpeed:62.0f];
    NSBitmapImageRep* drawn = Draw(plain);
    const std::vector<unsigned char> a([drawn bitmapData], [drawn bitmapData] + [drawn bytesPerRow] * [drawn pixelsHigh]);
    [plain removeFromSuperview];
    SpeedometerView* moved = Gauge(160);
    [moved setBoundsOrigin:NSMakePoint(-37, 23)];
    [moved setSpeed:62.0f];
    NSBitmapImageRep* expected = Draw(moved);
    ASSERT_EQ([expected bytesPerRow] * [expected pixelsHigh], static_cast<NSInteger>(a.size()));
    const unsigned char* b = [expected bitmapData];
    int differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > 2) ++differ;
    EXPECT_EQ(differ, 0);
    [moved removeFromSuperview];
}

}  // namespace
