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
#ifndef GNUSTEP
// AppKit's funnel for the glyphs it shows. GNUstep's layout manager has none and
// shows nothing through a subclass: the outline is built from its layout instead.
- (void)showCGGlyphs:(const CGGlyph*)glyphs
           positions:(const CGPoint*)positions
               count:(NSInteger)glyphCount
                font:(NSFont*)font
          textMatrix:(CGAffineTransform)textMatrix
          attributes:(NSDictionary<NSAttributedStringKey, id>*)attributes
           inContext:(CGContextRef)context;
#endif
@end

@interface NSString (BezierConversions)
// The outline of the string's glyphs set in `font`, upright.
- (NSBezierPath*)bezierWithFont:(NSFont*)font;
@end
