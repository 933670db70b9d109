#import <Cocoa/Cocoa.h>

// A dial gauge: a fan-shaped frame, coloured tick marks labelled 0 to 100, and a
// red pointer at the current value. Clicking or dragging inside the dial sets the value.
@interface SpeedometerView : NSView {
    float speed;
    float curvature;
    int ticks;
    NSBezierPath* boundingFrame;
    float iStartAngle;
    float iEndAngle;
    NSPoint iCenterPt;
    BOOL draggingIndicator;
    // What changes only with the size, the curvature and the ticks, as last
    // drawn, and what it was drawn for: the dial without its pointer, the
    // pointer placed upright, and the dial's outline and sweep.
    NSImage* dialImage;
    NSBezierPath* uprightPointer;  // standing on the origin, turned about the centre
    NSPoint dialCentre;
    float dialEndAngle, dialMargin, dialUsableSweep;  // where the pointer turns
    BOOL dialFits;
    BOOL dialLaidOut;
    NSRect dialBounds;
    float dialCurvature;
    int dialTicks;
}

// The value shown, clamped to 0..100. Default 30.
- (float)speed;
- (void)setSpeed:(float)value;
// How far the dial wraps round, clamped to 0..100. Default 56.
- (float)curvature;
- (void)setCurvature:(float)value;
// The number of tick marks wanted, clamped to 3..21. Default 9.
- (int)ticks;
- (void)setTicks:(int)value;
- (BOOL)draggingIndicator;
- (void)setDraggingIndicator:(BOOL)flag;
// The dial's outline as last drawn; nil before the first drawing.
- (NSBezierPath*)boundingFrame;
- (void)setBoundingFrame:(NSBezierPath*)path;
- (void)saveSweepWithCenter:(NSPoint)center startAngle:(float)start endAngle:(float)end;

// The fixed shapes; a new path on every call.
- (NSBezierPath*)speedPointerPath;
- (NSBezierPath*)ornamentPath;
- (NSBezierPath*)tickMarkPath;

// Sets the value from a point in view coordinates, by the sweep of the last drawing.
- (void)setLevelForMouse:(NSPoint)point;
@end
