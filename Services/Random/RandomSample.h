// 2D sampling with the Core random generator: a uniform point of a triangle
// and of the unit disc, on a given generator or on the calling thread's one.
#pragma once

#include "Core/Common/Random.h"
#include "Services/Math/Math.h"

// a.x x b.y - a.y x b.x
float RandomCross2d(const float2& a, const float2& b);

// A uniform point of the triangle a, b, c, which must be clockwise in a y-up
// frame (or degenerate). Takes two steps of the generator. Returns out.
float2* PointInTriangle(RandomGen* gen, float2* out, const float2& a, const float2& b, const float2& c);
// A uniform point of the unit disc (rejection sampling). Returns out.
float2* PointInDisc(RandomGen* gen, float2* out);

// The same on the generator of the calling thread's property set.
float2* RandomPointInTriangle(float2* out, const float2& a, const float2& b, const float2& c);
float2* RandomPointInDisc(float2* out);
