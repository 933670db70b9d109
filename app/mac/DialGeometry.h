#pragma once

// Where the dial gauge puts its parts in a view of a given size: the numbers
// SpeedometerView draws with and takes mouse clicks by. Angles in degrees,
// counter-clockwise from the positive x axis, y growing upwards. Plain C++ so it
// can be checked without a display.

struct ShapeSize {
    double width = 0;
    double height = 0;
};

struct DialGeometry {
    bool fits = false;      // there is room for a dial inside the margins at all
    float sweep = 0;        // S: the angle the frame spans
    float endAngle = 0;     // e: the frame runs from e to 180 - e
    float cx = 0, cy = 0;   // centre
    float baseRadius = 0;   // g: every size derives from it
    float innerRadius = 0;  // m
    float outerRadius = 0;  // R
    float labelDistance = 0;  // q
    float pointerHeight = 0, labelFontSize = 0, tickHeight = 0, ornamentHeight = 0, spacing = 0;
    float margin = 0;       // U: the first and last tick stand this far inside the frame's ends
    float usableSweep = 0;  // S' = S - 2U
    float ornamentAngle = 0;  // A: the angle one ornament takes
    int tickCount = 0;      // N: ticks drawn; 0 when none fits or there is no dial
};

// `pointer` and `ornament` are the bounds of the unscaled shapes.
DialGeometry ComputeDialGeometry(double x, double y, double width, double height, float curvature, int ticks,
                                 ShapeSize pointer, ShapeSize ornament);

// The angle of tick i of the geometry's tickCount (i = 0 is value 0, at the left end).
// One tick alone stands in the middle of the usable sweep, where the pointer shows 50.
float TickAngle(const DialGeometry& dial, int i);
// The value tick i is labelled with: round(i * 100 / (N - 1)); 50 for one tick alone.
double TickValue(const DialGeometry& dial, int i);
// The angle the pointer shows `speed` (0..100) at.
float PointerAngle(const DialGeometry& dial, float speed);

// The value a point in view coordinates selects, with the centre and end angles
// of the last drawing: the angle round the centre, held within the sweep.
// start is the angle of value 100, end that of value 0. NaN when the point is the centre.
float LevelForPoint(double px, double py, double cx, double cy, float start, float end);
