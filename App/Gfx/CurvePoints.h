// A curve's interpolation and modifier over points other than its keys. The
// curve editor holds its own copy of the points while the user edits them and
// draws the curve by sampling it over that copy, so the line it shows is the
// curve's own (steps, linear or spline, and the modifier) at every moment of
// a drag.
#pragma once

#include <algorithm>

#include "App/Gfx/Curve.h"
#include "Core/Basics/Types.h"

// The value at a time over count points in ascending time (any record with
// float members time and value), with the same steps as CCurve::Evaluate
// over the keys: no points, 0; after the last point or with only one, the
// last value; before the first, the first value; otherwise the segment
// around the time through CCurve::EvaluateSegment. The modifier applies in
// every case.
template <typename P>
float CurveEvaluatePoints(const CCurve& curve, float time, u32 count, const P* points) {
    if (!count || !points)
        return curve.ApplyModifier(time, 0.0f);
    const P* found = std::lower_bound(points, points + count, time, [](const P& p, float t) { return p.time < t; });
    const u32 c = u32(found - points);
    if (c == count || count == 1)
        return curve.ApplyModifier(time, points[count - 1].value);
    const u32 i = c ? c - 1 : 0;
    if (time < points[i].time)
        return curve.ApplyModifier(time, points[i].value);
    const u32 j = i + 2 < count ? i + 2 : i + 1;
    auto at = [&](u32 k) { return CCurvePoint{points[k].time, points[k].value}; };
    return curve.EvaluateSegment(time, at(i ? i - 1 : 0), at(i), at(i + 1), at(j));
}
