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
    // The dial without its pointer, as last drawn, and what it was drawn for.
    NSImage* dialImage;
    NSSize dialSize;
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
