// The application's Dock tile as its icon window shows it: the gauge that
// follows a run, and the badge a run leaves, read back from the window's pixels.
#import <Cocoa/Cocoa.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#import "app/mac/SpeedometerView.h"
#include "tests/support/AppSession.h"

namespace {

class DockTileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(macapp::TestDisplay().empty()) << "no Xvfb";
        gnustep = new macapp::PrivateGnustep();
        NSAutoreleasePool* start = [[NSAutoreleasePool alloc] init];
        [NSApplication sharedApplication];
        // The icon window is made as launching finishes.
        [NSApp finishLaunching];
        [start release];
    }
    static void TearDownTestSuite() {
        delete gnustep;
        gnustep = nullptr;
    }

    void SetUp() override {
        pool = [[NSAutoreleasePool alloc] init];
        ASSERT_NE([NSApp iconWindow], nil);
        const NSSize size = [[NSApp dockTile] size];
        gauge = [[SpeedometerView alloc] initWithFrame:NSMakeRect(0, 0, size.width, size.height)];
    }
    void TearDown() override {
        [[NSApp dockTile] setBadgeLabel:@""];
        [[NSApp dockTile] setContentView:nil];
        [gauge release];
        [pool release];
    }

    // What the icon window holds now, as drawn: read from its backing, not redrawn.
    struct Shot {
        NSInteger w = 0, h = 0;
        std::vector<unsigned char> rgb;  // rows from the top
        const unsigned char* at(NSInteger x, NSInteger y) const { return &rgb[(y * w + x) * 3]; }
    };
    static Shot Tile() { return ShotOf([[NSApp iconWindow] contentView]); }
    static Shot ShotOf(NSView* view) {
        [view lockFocus];
        NSBitmapImageRep* rep = [[[NSBitmapImageRep alloc] initWithFocusedViewRect:[view bounds]] autorelease];
        [view unlockFocus];
        Shot s;
        EXPECT_EQ([rep bitsPerSample], 8);
        s.w = [rep pixelsWide];
        s.h = [rep pixelsHigh];
        const NSInteger spp = [rep samplesPerPixel];
        const int off = ([rep bitmapFormat] & NSAlphaFirstBitmapFormat) != 0 && spp == 4 ? 1 : 0;
        for (NSInteger y = 0; y < s.h; ++y)
            for (NSInteger x = 0; x < s.w; ++x) {
                const unsigned char* px = [rep bitmapData] + y * [rep bytesPerRow] + x * spp + off;
                s.rgb.insert(s.rgb.end(), px, px + 3);
            }
        return s;
    }
    static int Differing(const Shot& a, const Shot& b) {
        EXPECT_EQ(a.rgb.size(), b.rgb.size());
        int n = 0;
        for (size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3)
            if (std::abs(a.rgb[i] - b.rgb[i]) + std::abs(a.rgb[i + 1] - b.rgb[i + 1]) +
                    std::abs(a.rgb[i + 2] - b.rgb[i + 2]) > 30)
                ++n;
        return n;
    }
    // The badge's red: the pixels of it, and the box they span (x0, y0 top left, x1, y1 past the end).
    struct Box {
        int count = 0;
        NSInteger x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
    };
    static bool IsRed(const unsigned char* p) {
        return std::abs(p[0] - 217) < 20 && std::abs(p[1] - 26) < 20 && std::abs(p[2] - 26) < 20;
    }
    static Box BadgeRed(const Shot& s) {
        Box b;
        for (NSInteger y = 0; y < s.h; ++y)
            for (NSInteger x = 0; x < s.w; ++x) {
                if (IsRed(s.at(x, y))) {
                    ++b.count;
                    b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
                    b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
                }
            }
        return b;
    }
    static int WhiteIn(const Shot& s, const Box& b) {
        int n = 0;
        for (NSInteger y = b.y0; y < b.y1; ++y)
            for (NSInteger x = b.x0; x < b.x1; ++x)
                if (s.at(x, y)[0] > 200 && s.at(x, y)[1] > 200 && s.at(x, y)[2] > 200) ++n;
        return n;
    }

    static macapp::PrivateGnustep* gnustep;
    NSAutoreleasePool* pool = nil;
    SpeedometerView* gauge = nil;
};

macapp::PrivateGnustep* DockTileTest::gnustep = nullptr;

// A run shows the gauge in the tile and redraws it at each tick: two points of
// the run look different, and the same point the same.
TEST_F(DockTileTest, GaugeInTheTileFollowsTheRun) {
    [gauge setSpeed:0.0f];
    [[NSApp dockTile] setContentView:gauge];
    [[NSApp dockTile] display];
    const Shot start = Tile();
    [gauge setSpeed:80.0f];
    [[NSApp dockTile] display];
    const Shot later = Tile();
    EXPECT_GT(Differing(start, later), 20);
    [gauge setSpeed:0.0f];
    [[NSApp dockTile] display];
    EXPECT_EQ(Differing(start, Tile()), 0);
}

// The badge a run ends with is drawn on the tile: a red box in its top right
// corner with the text in white on it; cleared, the tile is as before.
TEST_F(DockTileTest, BadgeIsDrawnInTheTopRightAndGoesWhenCleared) {
    [gauge setSpeed:100.0f];
    [[NSApp dockTile] setContentView:gauge];
    [[NSApp dockTile] display];
    const Shot bare = Tile();
    const Box none = BadgeRed(bare);
    [[NSApp dockTile] setBadgeLabel:@"Complete!"];
    const Shot badged = Tile();
    const Box red = BadgeRed(badged);
    EXPECT_GT(red.count - none.count, 100);
    EXPECT_GE(red.x1, badged.w - 2);  // at the right edge (its corners rounded)
    EXPECT_LE(red.y0, 1);             // at the top
    EXPECT_LT(red.y1, badged.h / 2);
    EXPECT_GT(WhiteIn(badged, red), 15);  // the text
    [[NSApp dockTile] setBadgeLabel:@""];
    EXPECT_EQ(Differing(bare, Tile()), 0);
}

// Each badge a run ends with is whole on the tile: clear of the tile's top row
// and right column (where the tile's edge would cut it), the text inside the
// box, with the box's red on both sides of it.
TEST_F(DockTileTest, BadgeIsWholeInsideTheTile) {
    [gauge setSpeed:100.0f];
    [[NSApp dockTile] setContentView:gauge];
    [[NSApp dockTile] display];
    const Shot bare = Tile();
    auto redOnEdges = [](const Shot& s) {
        int n = 0;
        for (NSInteger x = 0; x < s.w; ++x) n += IsRed(s.at(x, 0));
        for (NSInteger y = 0; y < s.h; ++y) n += IsRed(s.at(s.w - 1, y));
        return n;
    };
    NSString* const labels[] = {@"Complete!", @"Error"};
    for (NSString* label : labels) {
        SCOPED_TRACE([label UTF8String]);
        [[NSApp dockTile] setBadgeLabel:label];
        const Shot badged = Tile();
        const Box red = BadgeRed(badged);
        ASSERT_GT(red.count - BadgeRed(bare).count, 100);
        EXPECT_EQ(redOnEdges(badged), redOnEdges(bare));
        // The text's white on the box's middle rows (clear of its round ends'
        // corners), from the box to the tile's edge: red on both sides of it.
        NSInteger white0 = badged.w, white1 = -1;
        const NSInteger quarter = (red.y1 - red.y0) / 4;
        for (NSInteger y = red.y0 + quarter; y < red.y1 - quarter; ++y)
            for (NSInteger x = red.x0; x < badged.w; ++x)
                if (badged.at(x, y)[0] > 200 && badged.at(x, y)[1] > 200 && badged.at(x, y)[2] > 200)
                    white0 = std::min(white0, x), white1 = std::max(white1, x);
        ASSERT_GE(white1, white0) << "no text on the badge";
        EXPECT_GE(white0 - red.x0, 3) << "the text runs into the box's left end";
        EXPECT_GE(red.x1 - 1 - white1, 3) << "the text runs into the box's right end";
        [[NSApp dockTile] setBadgeLabel:@""];
    }
}

// Shown in a view of the program's, where no icon window is shown, the tile is
// that view's size and draws the application's icon itself until it has content:
// the icon, the gauge over the bare tile, then the icon again. Given back to the
// icon window, it draws there as before.
TEST_F(DockTileTest, InAViewOfItsOwnTheTileDrawsTheIconUntilItHasContent) {
    const Shot iconWindowBefore = Tile();
    NSWindow* window = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, 100, 100)
                                                   styleMask:NSBorderlessWindowMask
                                                     backing:NSBackingStoreBuffered
                                                       defer:NO];
    [window orderFront:nil];
    NSView* host = [[[NSView alloc] initWithFrame:NSMakeRect(20, 20, 48, 48)] autorelease];
    [[window contentView] addSubview:host];
    [window display];
    const Shot empty = ShotOf(host);

    DaxoShowDockTileInView(host);
    EXPECT_TRUE(NSEqualSizes([[NSApp dockTile] size], NSMakeSize(48, 48)));
    EXPECT_EQ([DaxoDockTileOwnView() superview], host);
    [window display];
    const Shot icon = ShotOf(host);
    EXPECT_GT(Differing(empty, icon), 48 * 48 / 4);  // the icon, where the view showed nothing

    SpeedometerView* small = [[[SpeedometerView alloc] initWithFrame:NSMakeRect(0, 0, 48, 48)] autorelease];
    [small setSpeed:50.0f];
    [[NSApp dockTile] setContentView:small];
    [[NSApp dockTile] display];
    EXPECT_GT(Differing(icon, ShotOf(host)), 48 * 48 / 4);  // the gauge in the icon's place
    [[NSApp dockTile] setContentView:nil];
    [window display];
    EXPECT_EQ(Differing(icon, ShotOf(host)), 0);

    DaxoShowDockTileInView(nil);
    EXPECT_EQ([DaxoDockTileOwnView() window], [NSApp iconWindow]);
    EXPECT_TRUE(NSEqualSizes([[NSApp dockTile] size], [[[NSApp iconWindow] contentView] bounds].size));
    [[[NSApp iconWindow] contentView] display];
    EXPECT_EQ(Differing(iconWindowBefore, Tile()), 0);
    [window orderOut:nil];
    [window release];
}

}  // namespace
