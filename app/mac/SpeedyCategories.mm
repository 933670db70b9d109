#import "SpeedyCategories.h"

#include <cmath>

@implementation NSAffineTransform (RectMapping)

- (NSAffineTransform*)mapFrom:(NSRect)src to:(NSRect)dst {
    NSAffineTransformStruct t;
    t.m11 = dst.size.width / src.size.width;
    t.m12 = 0.0;
    t.m21 = 0.0;
    t.m22 = dst.size.height / src.size.height;
    t.tX = dst.origin.x - t.m11 * src.origin.x;
    t.tY = dst.origin.y - t.m22 * src.origin.y;
    [self setTransformStruct:t];
    return self;
}

- (NSAffineTransform*)scaleBounds:(NSRect)bounds
                         toHeight:(CGFloat)height
                 centeredDistance:(CGFloat)distance
                       abovePoint:(NSPoint)location {
    const float scale = static_cast<float>(height / bounds.size.height);
    NSRect dst;
    dst.size.width = scale * bounds.size.width;
    dst.size.height = scale * bounds.size.height;
    dst.origin.x = location.x - dst.size.width / 2.0;
    dst.origin.y = location.y + distance;
    return [self mapFrom:bounds to:dst];
}

- (NSAffineTransform*)scaleBounds:(NSRect)bounds toHeight:(CGFloat)height centeredAboveOrigin:(CGFloat)distance {
    return [self scaleBounds:bounds toHeight:height centeredDistance:distance abovePoint:NSMakePoint(0.0, 0.0)];
}

- (NSAffineTransform*)flipVertical:(NSRect)bounds {
    NSAffineTransformStruct t;
    t.m11 = 1.0;
    t.m12 = 0.0;
    t.m21 = 0.0;
    t.m22 = -1.0;
    t.tX = 0.0;
    t.tY = bounds.size.height;
    [self setTransformStruct:t];
    return self;
}

@end

@implementation NSBezierPath (ShadowDrawing)

- (void)fillWithShadowAtDegrees:(CGFloat)angle withDistance:(CGFloat)distance {
    const CGFloat radians = angle * 0.01745328888888889;  // pi taken as 3.141592
    NSShadow* shadow = [[NSShadow alloc] init];
    [shadow setShadowOffset:NSMakeSize(std::cos(radians) * distance, std::sin(radians) * distance)];
    [shadow setShadowBlurRadius:3.0];
    [shadow setShadowColor:[[NSColor blackColor] colorWithAlphaComponent:0.3]];
    [NSGraphicsContext saveGraphicsState];
    [shadow set];
    [self fill];
    [NSGraphicsContext restoreGraphicsState];
    [shadow release];
}

@end

@implementation BezierNSLayoutManager

- (void)dealloc {
    [theBezierPath release];
    [super dealloc];
}

- (NSBezierPath*)theBezierPath {
    return theBezierPath;
}

- (void)setTheBezierPath:(NSBezierPath*)path {
    [path retain];
    [theBezierPath release];
    theBezierPath = path;
}

#ifndef GNUSTEP
// A Mac's layout manager shows glyphs through here: collect them instead of drawing.
- (void)showCGGlyphs:(const CGGlyph*)glyphs
           positions:(const CGPoint*)positions
               count:(NSInteger)glyphCount
                font:(NSFont*)font
          textMatrix:(CGAffineTransform)textMatrix
          attributes:(NSDictionary<NSAttributedStringKey, id>*)attributes
           inContext:(CGContextRef)context {
    (void)textMatrix;
    (void)attributes;
    (void)context;
    if (theBezierPath != nil && glyphCount > 0) {
        [theBezierPath moveToPoint:NSPointFromCGPoint(positions[0])];
        [theBezierPath appendBezierPathWithCGGlyphs:glyphs count:glyphCount inFont:font];
    }
}
#endif

@end

namespace {

// The outline of the glyph at `index`, appended at the path's current point.
void AppendGlyph(NSBezierPath* path, NSLayoutManager* manager, NSUInteger index, NSFont* font) {
#ifdef GNUSTEP
    // GNUstep has neither CGGlyphAtIndex: nor appendBezierPathWithCGGlyphs:count:inFont:.
    NSGlyph glyph = [manager glyphAtIndex:index];
    [path appendBezierPathWithGlyphs:&glyph count:1 inFont:font];
#else
    const CGGlyph glyph = [manager CGGlyphAtIndex:index];
    [path appendBezierPathWithCGGlyphs:&glyph count:1 inFont:font];
#endif
}

// Focus on `image` with its origin at the top left, as a flipped view has it.
void LockFocusFlipped(NSImage* image) {
#ifdef GNUSTEP
    // GNUstep has no lockFocusFlipped:; a flipped image is its older form.
    [image setFlipped:YES];
    [image lockFocus];
#else
    [image lockFocusFlipped:YES];
#endif
}

// GNUstep's layout manager shows no glyph through a subclass, so nothing was collected
// there: build the same outline from the laid-out glyphs, each at its place on
// the line. The outlines come upright, so they are turned upside down as the
// flipped image would have collected them; bezierWithFont: turns the whole back.
void AppendLaidOutGlyphs(NSLayoutManager* manager, NSTextContainer* container, NSFont* font, NSBezierPath* path) {
    NSBezierPath* upright = [NSBezierPath bezierPath];
    const NSRange range = [manager glyphRangeForTextContainer:container];
    for (NSUInteger i = range.location; i < NSMaxRange(range); ++i) {
        const NSRect fragment = [manager lineFragmentRectForGlyphAtIndex:i effectiveRange:NULL];
        const NSPoint location = [manager locationForGlyphAtIndex:i];
        [upright moveToPoint:NSMakePoint(fragment.origin.x + location.x, 0.0)];
        AppendGlyph(upright, manager, i, font);
    }
    if ([upright isEmpty]) return;
    [upright transformUsingAffineTransform:[[NSAffineTransform transform] flipVertical:[upright bounds]]];
    [path appendBezierPath:upright];
}

// The outline of `text` in `font`, through a text system of its own and an
// offscreen image. The gauge asks for it only as it lays out its dial.
NSBezierPath* BuildOutline(NSString* text, NSFont* font) {
    NSTextStorage* storage = [[NSTextStorage alloc] initWithString:text];
    NSTextContainer* container = [[NSTextContainer alloc] init];
    BezierNSLayoutManager* manager = [[BezierNSLayoutManager alloc] init];
    [manager addTextContainer:container];
    [storage addLayoutManager:manager];
    [storage setFont:font];
    [manager setTheBezierPath:[NSBezierPath bezierPath]];

    NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(10.0, 10.0)];
    LockFocusFlipped(image);
    const NSRange range = [manager glyphRangeForTextContainer:container];
    [manager drawGlyphsForGlyphRange:range atPoint:NSMakePoint(0.0, 0.0)];
    if ([[manager theBezierPath] isEmpty]) AppendLaidOutGlyphs(manager, container, font, [manager theBezierPath]);
    [image unlockFocus];

    NSBezierPath* path = [[[manager theBezierPath] retain] autorelease];
    [path transformUsingAffineTransform:[[NSAffineTransform transform] flipVertical:[path bounds]]];

    [image release];
    [storage release];  // releases the layout manager's ties to it
    [manager release];
    [container release];
    return path;
}

}  // namespace

@implementation NSString (BezierConversions)

- (NSBezierPath*)bezierWithFont:(NSFont*)font {
    return BuildOutline(self, font);
}

@end
