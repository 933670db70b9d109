// NSApplication's -dockTile for GNUstep, which has NSDockTile but no way to get
// the application's tile. The tile draws into the application's icon window
// ([NSApp iconWindow]): a view laid over the icon holds the content view and,
// on top of it, the badge. As in a Mac's Dock, a content view takes the icon's
// place: the icon is then neither shown nor drawn, only the tile it sits on.
// Where the program shows the tile in a view of its own instead
// (DaxoShowDockTileInView), the tile draws the icon itself while it has no content.
#import <Cocoa/Cocoa.h>

namespace {

// The view the program gave the tile; nil: the icon window's.
NSView* tileHost = nil;

}  // namespace

// The badge: the label in white on a red rounded box in the top right corner.
@interface DaxoDockBadgeView : NSView {
    NSString* label;
}
- (void)setLabel:(NSString*)text;
@end

@implementation DaxoDockBadgeView

- (void)dealloc {
    [label release];
    [super dealloc];
}

- (void)setLabel:(NSString*)text {
    NSString* copy = [text copy];
    [label release];
    label = copy;
}

- (NSView*)hitTest:(NSPoint)point {
    (void)point;
    return nil;
}

- (void)drawRect:(NSRect)rect {
    (void)rect;
    if ([label length] == 0) return;
    // The whole badge inside the tile, a pixel clear of its edges, its round ends
    // beside the text: a label too long for that is drawn smaller, never cut.
    const NSRect bounds = NSInsetRect([self bounds], 1.0, 1.0);
    NSDictionary* attributes = nil;
    NSSize text = NSZeroSize;
    for (CGFloat size = 9.0; size >= 6.0; size -= 0.5) {
        attributes = [NSDictionary
            dictionaryWithObjectsAndKeys:[NSFont boldSystemFontOfSize:size], NSFontAttributeName,
                                         [NSColor whiteColor], NSForegroundColorAttributeName, nil];
        text = [label sizeWithAttributes:attributes];
        if (text.width + text.height + 2.0 <= bounds.size.width) break;
    }
    const CGFloat height = text.height + 2.0;
    const CGFloat width = MIN(text.width + height, bounds.size.width);
    const NSRect box = NSMakeRect(NSMaxX(bounds) - width, NSMaxY(bounds) - height, width, height);
    [[NSColor colorWithCalibratedRed:0.85 green:0.1 blue:0.1 alpha:1.0] set];
    [[NSBezierPath bezierPathWithRoundedRect:box xRadius:height / 2.0 yRadius:height / 2.0] fill];
    [label drawAtPoint:NSMakePoint(NSMidX(box) - text.width / 2.0, box.origin.y + 1.0) withAttributes:attributes];
}

@end

// Holds the content view and the badge over the icon; lets clicks through to the icon.
// With a content view it covers the icon: it draws the bare tile itself, so that
// a redraw of the tile (every tick of a run) neither draws the icon under it nor
// reaches the icon window's own view.
@interface DaxoDockTileView : NSView {
    BOOL covers;
    BOOL drawsIcon;     // no icon window under it: the icon is the tile's to draw
    NSImage* backdrop;  // the bare tile at the view's size, drawn once
}
- (void)setCoversIcon:(BOOL)flag;
- (void)setDrawsIcon:(BOOL)flag;
@end

@implementation DaxoDockTileView

- (void)dealloc {
    [backdrop release];
    [super dealloc];
}

- (void)setCoversIcon:(BOOL)flag {
    covers = flag;
    [self setNeedsDisplay:YES];
}

- (void)setDrawsIcon:(BOOL)flag {
    drawsIcon = flag;
    [self setNeedsDisplay:YES];
}

- (BOOL)isOpaque {
    return covers;
}

- (NSView*)hitTest:(NSPoint)point {
    (void)point;
    return nil;
}

- (void)drawRect:(NSRect)rect {
    const NSRect bounds = [self bounds];
    if (!covers) {
        if (drawsIcon)
            [[NSApp applicationIconImage] drawInRect:bounds
                                            fromRect:NSZeroRect
                                           operation:NSCompositeSourceOver
                                            fraction:1.0];
        return;
    }
    if (backdrop == nil || !NSEqualSizes([backdrop size], bounds.size)) {
        [backdrop release];
        backdrop = [[NSImage alloc] initWithSize:bounds.size];
        [backdrop lockFocus];
        // GNUstep's tile, as its icon window draws it under every icon.
        NSImage* tile = [NSImage imageNamed:@"common_Tile"];
        if (tile != nil) {
            [tile drawInRect:NSMakeRect(0.0, 0.0, bounds.size.width, bounds.size.height)
                    fromRect:NSZeroRect
                   operation:NSCompositeCopy
                    fraction:1.0];
        } else {
            [[NSColor windowBackgroundColor] set];
            NSRectFill(NSMakeRect(0.0, 0.0, bounds.size.width, bounds.size.height));
        }
        [backdrop unlockFocus];
    }
    [backdrop drawInRect:rect fromRect:NSOffsetRect(rect, -bounds.origin.x, -bounds.origin.y)
               operation:NSCompositeCopy
                fraction:1.0];
}

@end

@interface DaxoApplicationDockTile : NSDockTile {
    DaxoDockTileView* tileView;
    DaxoDockBadgeView* badgeView;
    NSView* content;
    NSString* badge;
}
@end

@implementation DaxoApplicationDockTile

- (id)init {
    self = [super init];
    if (self != nil) {
        tileView = [[DaxoDockTileView alloc] initWithFrame:NSMakeRect(0.0, 0.0, 64.0, 64.0)];
        badgeView = [[DaxoDockBadgeView alloc] initWithFrame:NSMakeRect(0.0, 0.0, 64.0, 64.0)];
        [tileView addSubview:badgeView];
        badge = [@"" retain];
    }
    return self;
}

- (void)dealloc {
    [tileView removeFromSuperview];
    [tileView release];
    [badgeView release];
    [content release];
    [badge release];
    [super dealloc];
}

// Lays the tile over the icon once the icon window is there, or into the
// program's view for it.
- (void)install {
    NSView* host = tileHost != nil ? tileHost : [[NSApp iconWindow] contentView];
    if (host == nil || [tileView superview] == host) return;
    [tileView removeFromSuperview];
    [tileView setFrame:[host bounds]];
    [badgeView setFrame:[tileView bounds]];
    [tileView setDrawsIcon:tileHost != nil];
    [host addSubview:tileView];
}

- (NSSize)size {
    if (tileHost != nil) return [tileHost bounds].size;
    NSWindow* icon = [NSApp iconWindow];
    return icon != nil ? [[icon contentView] bounds].size : NSMakeSize(64.0, 64.0);
}

- (NSView*)tileView {
    return tileView;
}

- (id)owner {
    return NSApp;
}

- (NSView*)contentView {
    return content;
}

- (void)setContentView:(NSView*)view {
    if (view == content) return;
    [content removeFromSuperview];
    [content release];
    content = [view retain];
    if (content != nil) [tileView addSubview:content positioned:NSWindowBelow relativeTo:badgeView];
    [tileView setCoversIcon:content != nil];
    // Without the content view the icon shows again: the icon window redraws it.
    if (content == nil && tileHost == nil) [[[NSApp iconWindow] contentView] setNeedsDisplay:YES];
}

- (NSString*)badgeLabel {
    return badge;
}

- (void)setBadgeLabel:(NSString*)label {
    NSString* copy = label != nil ? [label copy] : [@"" retain];
    [badge release];
    badge = copy;
    [badgeView setLabel:badge];
    [self display];
}

- (void)display {
    [self install];
    if ([tileView superview] == nil) return;
    // -display draws the tile and everything in it. Marking them as needing
    // display first would also mark the icon window's own view, which the next
    // pass of the event loop would then draw again under the tile.
    [tileView display];
}

@end

@implementation NSApplication (DaxoDockTile)

- (NSDockTile*)dockTile {
    static DaxoApplicationDockTile* tile = nil;
    if (tile == nil) tile = [[DaxoApplicationDockTile alloc] init];
    return tile;
}

@end

void DaxoShowDockTileInView(NSView* view) {
    [tileHost release];
    tileHost = [view retain];
    DaxoApplicationDockTile* tile = (DaxoApplicationDockTile*)[NSApp dockTile];
    [tile install];
    [tile display];
}

NSView* DaxoDockTileOwnView(void) {
    return [(DaxoApplicationDockTile*)[NSApp dockTile] tileView];
}
