#import "SpeedometerView.h"

#include <cmath>

#import "SpeedyCategories.h"
#include "app/mac/DialGeometry.h"

namespace {

#ifdef GNUSTEP
// GNUstep names the operation by its older name only.
const NSCompositingOperation kSourceOver = NSCompositeSourceOver;
#else
const NSCompositingOperation kSourceOver = NSCompositingOperationSourceOver;
#endif

struct Segment {
    NSPoint end, control1, control2;
};

NSBezierPath* ClosedShape(NSPoint start, const Segment* segments, int count, CGFloat lineWidth) {
    NSBezierPath* path = [NSBezierPath bezierPath];
    [path moveToPoint:start];
    for (int i = 0; i < count; ++i)
        [path curveToPoint:segments[i].end controlPoint1:segments[i].control1 controlPoint2:segments[i].control2];
    [path closePath];
    [path setLineWidth:lineWidth];
    [path setLineJoinStyle:NSRoundLineJoinStyle];
    [path setLineCapStyle:NSRoundLineCapStyle];
    return path;
}

ShapeSize SizeOf(NSBezierPath* path) {
    const NSRect bounds = [path bounds];
    ShapeSize size;
    size.width = bounds.size.width;
    size.height = bounds.size.height;
    return size;
}

// Scales `path` into the frame of a dial pointing straight up from its centre.
void PlaceAboveCentre(NSBezierPath* path, CGFloat height, CGFloat distance) {
    [path transformUsingAffineTransform:[[NSAffineTransform transform] scaleBounds:[path bounds]
                                                                          toHeight:height
                                                               centeredAboveOrigin:distance]];
}

}  // namespace

@implementation SpeedometerView

- (id)initWithFrame:(NSRect)frame {
    self = [super initWithFrame:frame];
    if (self != nil) {
        [self setSpeed:30.0f];
        [self setCurvature:56.0f];
        [self setTicks:9];
    }
    return self;
}

- (void)dealloc {
    [dialImage release];
    [uprightPointer release];
    [boundingFrame release];
    [super dealloc];
}

- (float)speed {
    return speed;
}

- (void)setSpeed:(float)value {
    if (std::isnan(value)) return;  // no value at all: keep the one shown
    const float clamped = value < 0.0f ? 0.0f : (value > 100.0f ? 100.0f : value);
    if (clamped != speed) {
        speed = clamped;
        [self setNeedsDisplay:YES];
    }
}

- (float)curvature {
    return curvature;
}

- (void)setCurvature:(float)value {
    if (std::isnan(value)) return;
    const float clamped = value < 0.0f ? 0.0f : (value > 100.0f ? 100.0f : value);
    if (clamped != curvature) {
        curvature = clamped;
        [self setNeedsDisplay:YES];
    }
}

- (int)ticks {
    return ticks;
}

- (void)setTicks:(int)value {
    const int clamped = value < 3 ? 3 : (value > 21 ? 21 : value);
    if (clamped != ticks) {
        ticks = clamped;
        [self setNeedsDisplay:YES];
    }
}

- (BOOL)draggingIndicator {
    return draggingIndicator;
}

- (void)setDraggingIndicator:(BOOL)flag {
    draggingIndicator = flag;
}

- (NSBezierPath*)boundingFrame {
    return boundingFrame;
}

- (void)setBoundingFrame:(NSBezierPath*)path {
    if (path == boundingFrame) return;
    [boundingFrame release];
    boundingFrame = [path copy];
}

- (void)saveSweepWithCenter:(NSPoint)center startAngle:(float)start endAngle:(float)end {
    iCenterPt = center;
    iStartAngle = start;
    iEndAngle = end;
}

// A thin shaft up to an arrowhead whose tip is the highest point.
- (NSBezierPath*)speedPointerPath {
    static const Segment segments[] = {
        {{137.95, 219.75}, {134.39, 218.05}, {137.95, 219.75}},
        {{141.78, 357.55}, {137.95, 219.75}, {141.78, 357.55}},
        {{151.13, 356.31}, {141.78, 357.55}, {145.39, 359.54}},
        {{158.95, 349.86}, {156.87, 353.08}, {158.95, 349.86}},
        {{134.49, 415.99}, {158.95, 349.86}, {134.49, 415.99}},
        {{110.02, 349.86}, {134.49, 415.99}, {110.02, 349.86}},
        {{117.84, 356.31}, {110.02, 349.86}, {112.1, 353.08}},
        {{127.19, 357.55}, {123.58, 359.54}, {127.19, 357.55}},
        {{131.02, 219.75}, {127.19, 357.55}, {131.02, 219.75}},
        {{134.39, 218.05}, {131.02, 219.75}, {134.39, 218.05}},
    };
    return ClosedShape(NSMakePoint(134.39, 218.05), segments, 10, 0.75);
}

- (NSBezierPath*)ornamentPath {
    static const Segment segments[] = {
        {{260.31, 146.12}, {252.88, 144.62}, {260.31, 146.12}},
        {{266.06, 343.75}, {260.31, 146.12}, {266.06, 343.75}},
        {{251.79, 355.06}, {266.06, 343.75}, {257.38, 346.25}},
        {{237.52, 343.75}, {245.5, 345.88}, {237.52, 343.75}},
        {{243.27, 146.12}, {237.52, 343.75}, {243.27, 146.12}},
        {{251.77, 135.25}, {243.27, 146.12}, {250.25, 144.75}},
    };
    return ClosedShape(NSMakePoint(251.77, 135.25), segments, 6, 0.25);
}

// A trapezoid wider at the top: straight segments, each control point on the segment's ends.
- (NSBezierPath*)tickMarkPath {
    static const Segment segments[] = {
        {{222.7, 385.11}, {225.81, 358.28}, {222.7, 385.11}},
        {{235.97, 385.11}, {222.7, 385.11}, {235.97, 385.11}},
        {{232.86, 358.28}, {235.97, 385.11}, {232.86, 358.28}},
        {{225.81, 358.28}, {232.86, 358.28}, {225.81, 358.28}},
    };
    return ClosedShape(NSMakePoint(225.81, 358.28), segments, 4, 0.25);
}

// The dial without its pointer: the frame under its shadow, and each tick
// with its ornament and label, in the colour of its value.
- (void)drawDialWithFrame:(NSBezierPath*)frame geometry:(const DialGeometry&)d {
    const float m = d.innerRadius;
    const float R = d.outerRadius;
    const float q = d.labelDistance;
    [[NSColor colorWithCalibratedRed:0.0 green:0.0 blue:0.0 alpha:0.0] set];
    [frame fillWithShadowAtDegrees:-35.0 withDistance:4.0];
    [[NSColor blackColor] set];
    [frame stroke];

    NSBezierPath* ornament = [self ornamentPath];
    NSBezierPath* tickMark = [self tickMarkPath];
    PlaceAboveCentre(tickMark, d.tickHeight, R - d.spacing - d.tickHeight);
    PlaceAboveCentre(ornament, d.ornamentHeight, (m + q - d.ornamentHeight) / 2.0f);

    NSColor* green = [NSColor greenColor];
    NSColor* yellow = [NSColor yellowColor];
    NSColor* red = [NSColor redColor];
    NSColor* blue = [NSColor blueColor];
    NSColor* black = [NSColor blackColor];
    NSFont* font = [NSFont labelFontOfSize:d.labelFontSize];

    for (int i = 0; i < d.tickCount; ++i) {
        NSAffineTransform* place = [NSAffineTransform transform];
        [place translateXBy:d.cx yBy:d.cy];
        [place rotateByDegrees:TickAngle(d, i) - 90.0f];
        [place concat];

        NSString* text = [NSString stringWithFormat:@"%.0f", TickValue(d, i)];
        NSBezierPath* label = [text bezierWithFont:font];
        const NSRect labelBounds = [label bounds];
        PlaceAboveCentre(label, labelBounds.size.height, q - [font descender]);
        [label setLineWidth:0.5];
        [blue set];
        [label fill];
        [black set];
        [label stroke];

        // One tick alone stands at the middle value.
        const float t = d.tickCount == 1 ? 0.5f : static_cast<float>(i) / static_cast<float>(d.tickCount - 1);
        NSColor* colour = t <= 0.5f ? [green blendedColorWithFraction:2.0f * t ofColor:yellow]
                                    : [yellow blendedColorWithFraction:2.0f * (t - 0.5f) ofColor:red];
        [colour set];
        [ornament fill];
        [tickMark fill];
        [black set];
        [tickMark stroke];
        [ornament stroke];

        [place invert];
        [place concat];
    }
}

// The dial drawn into a transparent image the size of the view.
- (NSImage*)newDialImageWithFrame:(NSBezierPath*)frame geometry:(const DialGeometry&)d {
    const NSRect bounds = [self bounds];
    NSImage* image = [[NSImage alloc] initWithSize:bounds.size];
    [image lockFocus];
    NSAffineTransform* origin = [NSAffineTransform transform];
    [origin translateXBy:-bounds.origin.x yBy:-bounds.origin.y];
    [origin concat];
    [self drawDialWithFrame:frame geometry:d];
    [image unlockFocus];
    return image;
}

// Lays out the dial for the view's size, curvature and ticks, unless it already is.
- (void)layOutDial {
    const NSRect bounds = [self bounds];
    if (dialLaidOut && NSEqualRects(dialBounds, bounds) && dialCurvature == curvature && dialTicks == ticks) return;
    dialLaidOut = YES;
    dialBounds = bounds;
    dialCurvature = curvature;
    dialTicks = ticks;
    [dialImage release];
    dialImage = nil;
    [uprightPointer release];
    uprightPointer = nil;

    NSBezierPath* pointer = [self speedPointerPath];
    const DialGeometry d = ComputeDialGeometry(bounds.origin.x, bounds.origin.y, bounds.size.width,
                                               bounds.size.height, curvature, ticks, SizeOf(pointer),
                                               SizeOf([self ornamentPath]));
    const NSPoint centre = NSMakePoint(d.cx, d.cy);
    dialFits = d.fits;
    if (!d.fits) {
        // No room for a dial: nothing to draw, and nothing for the mouse to hit.
        [self setBoundingFrame:[NSBezierPath bezierPath]];
        [self saveSweepWithCenter:centre startAngle:0.0f endAngle:0.0f];
        return;
    }
    const float S = d.sweep;
    const float e = d.endAngle;

    // The frame: an annular sector between the inner and the outer radius.
    NSBezierPath* frame = [NSBezierPath bezierPath];
    [frame appendBezierPathWithArcWithCenter:centre
                                      radius:d.innerRadius
                                  startAngle:90.0f + S / 2.0f
                                    endAngle:e
                                   clockwise:YES];
    [frame appendBezierPathWithArcWithCenter:centre
                                      radius:d.outerRadius
                                  startAngle:e
                                    endAngle:90.0f + S / 2.0f
                                   clockwise:NO];
    [frame closePath];
    [frame setLineWidth:0.5];
    [frame setLineJoinStyle:NSRoundLineJoinStyle];
    [self setBoundingFrame:frame];
    [self saveSweepWithCenter:centre startAngle:e + d.margin endAngle:e + d.margin + d.usableSweep];

    // Laid down as it is at each drawing; only the pointer turns.
    dialImage = [self newDialImageWithFrame:frame geometry:d];
    PlaceAboveCentre(pointer, d.pointerHeight, (d.innerRadius + d.labelDistance - d.pointerHeight) / 2.0f);
    uprightPointer = [pointer retain];
    dialCentre = centre;
    dialEndAngle = d.endAngle;
    dialMargin = d.margin;
    dialUsableSweep = d.usableSweep;
}

- (void)drawRect:(NSRect)rect {
    (void)rect;
    [self layOutDial];
    if (!dialFits) return;
    const NSRect bounds = [self bounds];
    [dialImage drawInRect:bounds fromRect:NSZeroRect operation:kSourceOver fraction:1.0];

    DialGeometry sweep;
    sweep.endAngle = dialEndAngle;
    sweep.margin = dialMargin;
    sweep.usableSweep = dialUsableSweep;
    NSBezierPath* pointer = [[uprightPointer copy] autorelease];
    NSAffineTransform* aim = [NSAffineTransform transform];
    [aim translateXBy:dialCentre.x yBy:dialCentre.y];
    [aim rotateByDegrees:PointerAngle(sweep, speed) - 90.0f];
    [pointer transformUsingAffineTransform:aim];
    [[NSColor redColor] set];
    [pointer fillWithShadowAtDegrees:-35.0 withDistance:4.0];
    [[NSColor blackColor] set];
    [pointer stroke];
}

- (void)setLevelForMouse:(NSPoint)point {
    const float level = LevelForPoint(point.x, point.y, iCenterPt.x, iCenterPt.y, iStartAngle, iEndAngle);
    if (level != speed) [self setSpeed:level];
}

- (BOOL)mouseDownCanMoveWindow {
    return NO;
}

- (NSView*)hitTest:(NSPoint)point {
    const NSPoint local = [self convertPoint:point fromView:[self superview]];
    return [boundingFrame containsPoint:local] ? self : nil;
}

- (void)mouseDown:(NSEvent*)event {
    const NSPoint local = [self convertPoint:[event locationInWindow] fromView:nil];
    if ([boundingFrame containsPoint:local]) {
        [self setLevelForMouse:local];
        [self setDraggingIndicator:YES];
    }
}

- (void)mouseDragged:(NSEvent*)event {
    const NSPoint local = [self convertPoint:[event locationInWindow] fromView:nil];
    if ([boundingFrame containsPoint:local]) [self setLevelForMouse:local];
}

- (void)mouseUp:(NSEvent*)event {
    (void)event;
    [self setDraggingIndicator:NO];
}

@end
