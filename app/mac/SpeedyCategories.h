#import <Cocoa/Cocoa.h>

// Small drawing helpers the dial gauge is built from.

@interface NSAffineTransform (RectMapping)
// Sets the transform to the one mapping `src` onto `dst` (scale and offset only).
- (NSAffineTransform*)mapFrom:(NSRect)src to:(NSRect)dst;
// Maps `bounds` to a shape of `height`, centred horizontally on `location`,
// its lower edge `distance` above it.
- (NSAffineTransform*)scaleBounds:(NSRect)bounds
                         toHeight:(CGFloat)height
                 centeredDistance:(CGFloat)distance
                       abovePoint:(NSPoint)location;
- (NSAffineTransform*)scaleBounds:(NSRect)bounds toHeight:(CGFloat)height centeredAboveOrigin:(CGFloat)distance;
// Sets the transform to x' = x, y' = bounds height - y.
- (NSAffineTransform*)flipVertical:(NSRect)bounds;
@end

@interface NSBezierPath (ShadowDrawing)
// Fills the path with the current colour under a soft shadow cast towards `angle` degrees.
- (void)fillWithShadowAtDegrees:(CGFloat)angle withDistance:(CGFloat)distance;
@end

// A layout manager that collects the outlines of the glyphs it is asked to show
// into theBezierPath instead of drawing them.
@interface BezierNSLayoutManager : NSLayoutManager {
    NSBezierPath* theBezierPath;
}
- (NSBezierPath*)theBezierPath;
- (void)setTheBezierPath:(NSBezierPath*)path;
- (void)showPackedGlyphs:(char*)packedGlyphs
                  length:(NSUInteger)length
              glyphRange:(NSRange)range
                 atPoint:(NSPoint)point
                    font:(NSFont*)glyphFont
                   color:(NSColor*)glyphColor
      printingAdjustment:(NSSize)adjustment;
@end

@interface NSString (BezierConversions)
// The outline of the string's glyphs set in `font`, upright.
- (NSBezierPath*)bezierWithFont:(NSFont*)font;
@end
