// Matrix, approximation and geometry routines of the engine's math service.
//
// Composition: for both matrix kinds, Multiply(m, a, b) gives the transform
// that applies a first and then b (for float4x3 the product b x a, for the
// row-vector float4x4 the product a x b). The destination must differ from
// both operands.
//
// Angles are in radians. Inversion replaces a matrix whose determinant is not
// greater than 1e-8 (a mirroring transform included) by the zero matrix;
// callers test for that result.
#pragma once

#include "Services/Math/Math.h"

// ---------------------------------------------------------------------------
// 4x4, row-major, row vectors.

float4x4* MathMatrix4x4Identity(float4x4* m);
void      MathMatrix4x4Multiply(float4x4* m, const float4x4& a, const float4x4& b);
void      MathMatrix4x4Invert(float4x4* m);
float4x4* MathMatrix4x4Transpose(float4x4* m);

// ---------------------------------------------------------------------------
// 4x3 affine, column vectors.

float4x3* MathMatrix4x3Identity(float4x3* m);
float4x3* MathMatrix4x3Copy(float4x3* dest, const float4x3& source);
void      MathMatrix4x3Multiply(float4x3* m, const float4x3& a, const float4x3& b);
void      MathMatrix4x3Invert(float4x3* m);
// The affine inverse of three rows of four floats (column vectors, implicit
// fourth row 0 0 0 1), in place: the 3x3 part's cofactors divided by its
// determinant, the translation moved through them. The one inverse of this
// kind; MathMatrix4x3Invert and the graphics core's GrMatrixInvert use it.
void      MathAffineInvert(float (&m)[3][4]);
float4x3* MathMatrix4x3Translation(float4x3* m, const float3& t);
float4x3* MathMatrix4x3Transpose3x3(float4x3* m);
// Rotation applying zAngle first, then xAngle, then yAngle (Ry Rx Rz).
float4x3* MathMatrix4x3FromEuler(float4x3* m, float zAngle, float xAngle, float yAngle);
void      MathMatrix4x3TransformPoint(const float4x3& m, float3* out, const float3& point);

// Rotation from a unit quaternion (x, y, z, w); zero translation.
float4x3* MathMatrix4x3FromQuaternion(float4x3* m, const float4& rotation);
// Quaternion rotation with column c scaled by scale component c, then translation.
float4x3* MathMatrix4x3Compose(float4x3* m, const float3& scale, const float4& rotation,
                               const float3& translation);
float4x3* MathMatrix4x3ComposeUniform(float4x3* m, float scale, const float4& rotation,
                                      const float3& translation);
// Euler rotation (as MathMatrix4x3FromEuler) times a uniform scale, then translation.
float4x3* MathMatrix4x3FromEulerScaled(float4x3* m, float scale, const float3& translation,
                                       float zAngle, float xAngle, float yAngle);
// Rotation about a unit axis, in the same angle sense as MathMatrix4x3FromEuler
// (an angle about +z equals zAngle).
float4x3* MathMatrix4x3FromAxisAngle(float4x3* m, const float3& axis, float angle);
float4x3* MathMatrix4x3Scale(float4x3* m, const float3& scale);
float4x3* MathMatrix4x3FromRows(float4x3* m, const float4& row0, const float4& row1,
                                const float4& row2);
// Multiplies column c of the 3x3 part by component c of the scale.
float4x3* MathMatrix4x3ScaleColumns(float4x3* m, const float3& scale);
float4x3* MathMatrix4x3Copy3x3(float4x3* dest, const float4x3& source);
void      MathMatrix4x3GetTranslation(const float4x3& m, float3* out);
float4x3* MathMatrix4x3SetTranslation(float4x3* m, const float3& t);

// Layout conversions by transposition; the float4x4's last column is (0, 0, 0, 1).
float4x4* MathMatrix4x4From4x3(float4x4* out, const float4x3& in);
float4x3* MathMatrix4x3From4x4(float4x3* out, const float4x4& in);

// Angles of a rotation built by MathMatrix4x3FromEuler. Returns 1, or 0 at the
// poles (x angle +-pi/2), where the y angle is reported as 0 and folded into z.
int MathMatrix4x3ToEuler(const float4x3& m, float* zAngle, float* xAngle, float* yAngle);
// Divides each column of the 3x3 part by its length and returns the lengths.
// A column of zero length is left zero.
float3 MathMatrix4x3ExtractScale(float4x3* m);
// Keeps the translation and the direction of column 2; rebuilds columns 0 and 1
// to form an orthonormal basis.
float4x3* MathMatrix4x3Orthonormalize(float4x3* m);
// Translation, uniform scale (mean column length) and Euler angles; returns the
// result of MathMatrix4x3ToEuler.
int MathMatrix4x3DecomposeEuler(const float4x3& m, float3* translation, float* scale,
                                float* zAngle, float* xAngle, float* yAngle);
// Translation, per-column scale and rotation quaternion.
void MathMatrix4x3DecomposeQuaternion(const float4x3& m, float3* translation, float3* scale,
                                      float4* rotation);

// ---------------------------------------------------------------------------
// Table-driven approximations for positive normal inputs, about 8 bits exact.
// MathRsqrtApprox and MathSqrtApprox are declared in Math.h.

void MathRcpApprox(float& value);

// ---------------------------------------------------------------------------
// Geometry.

// Plane (a, b, c, d) through three points; the normal follows the right-hand
// rule over p0, p1, p2.
void MathPlaneFromPoints(float4* plane, const float3& p0, const float3& p1, const float3& p2);

// Ray origin + t dir against a plane; false when |n . dir| < 0.01.
bool MathRayPlaneIntersect(const float3& origin, const float3& dir, const float4& plane, float* t);

// Closest point of segment [a, b] to p (parameter clamped to [0, 1]).
void  MathClosestPointOnSegment(float3* out, const float3& p, const float3& a, const float3& b);
float MathPointSegmentDistanceSq(const float3& p, const float3& a, const float3& b);
float MathPointSegmentDistanceSq2(const float2& p, const float2& a, const float2& b);

// 2D segments [a0, a1] and [b0, b1].
bool MathSegmentsIntersect2(const float2& a0, const float2& a1, const float2& b0, const float2& b1);
// Parameters s along a and t along b of the crossing; true when both lie in [0, 1].
bool MathSegmentIntersect2(const float2& a0, const float2& a1, const float2& b0, const float2& b1,
                           float* s, float* t);
// Same for the infinite lines; false only for parallel lines.
bool MathLineIntersect2(const float2& a0, const float2& a1, const float2& b0, const float2& b1,
                        float* s, float* t);

// Circle (centre, radius) against the line p0 + t (p1 - p0). The line form
// gives both parameters (t0 <= t1) and fails when the line misses; the segment
// forms return the first, the second, or the first else the second parameter
// that lies in [0, 1].
bool MathCircleLineIntersect2(const float2& centre, float radius, const float2& p0,
                              const float2& p1, float* t0, float* t1);
bool MathCircleSegmentFirst2(const float2& centre, float radius, const float2& p0,
                             const float2& p1, float* t);
bool MathCircleSegmentSecond2(const float2& centre, float radius, const float2& p0,
                              const float2& p1, float* t);
bool MathCircleSegmentAny2(const float2& centre, float radius, const float2& p0,
                           const float2& p1, float* t);

// Ray origin + t dir against a sphere, or an infinite cylinder around the line
// through axisPoint along the unit axis. Returns the number of intersections
// (0, 1 for a touching ray, 2) with t0 <= t1; with one, t0 = t1.
int MathRaySphereIntersect(const float3& origin, const float3& dir, const float3& centre,
                           float radius, float* t0, float* t1);
int MathRayCylinderIntersect(const float3& origin, const float3& dir, const float3& axisPoint,
                             const float3& axis, float radius, float* t0, float* t1);

// Angle between two vectors in [0, pi]; 0 when either is shorter than 1e-6.
float MathVec3AngleBetween(const float3& a, const float3& b);
// Unit axis and angle whose rotation (MathMatrix4x3FromAxisAngle) turns the
// direction of from into that of to. False when either is shorter than 1e-6.
bool MathVec3RotationBetween(const float3& from, const float3& to, float3* axis, float* angle);
