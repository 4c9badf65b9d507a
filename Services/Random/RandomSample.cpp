// Triangle and disc sampling. Every product and sum is stored as a float in the
// order written, so results are the same on every machine.
#include "Services/Random/RandomSample.h"
#include "Core/Basics/Error.h"

float RandomCross2d(const float2& a, const float2& b) {
    float p = a.x * b.y;
    float q = a.y * b.x;
    return p - q;
}

namespace {

// a + u x e1 + v x e2, one float operation at a time.
float2 Corner(const float2& a, const float2& e1, const float2& e2, float u, float v) {
    float2 p;
    float t;
    t = e1.x * u;
    p.x = a.x + t;
    t = e2.x * v;
    p.x = p.x + t;
    t = e1.y * u;
    p.y = a.y + t;
    t = e2.y * v;
    p.y = p.y + t;
    return p;
}

}  // namespace

float2* PointInTriangle(RandomGen* gen, float2* out, const float2& a, const float2& b, const float2& c) {
    float u = gen->NextFloatInclusive();
    float v = gen->NextFloatInclusive();
    float2 e1 = {b.x - a.x, b.y - a.y};
    float2 e2 = {c.x - a.x, c.y - a.y};
    float d1 = e1.x * e2.y;
    float d2 = e2.x * e1.y;
    float det = d1 - d2;
    ASSERT(det <= 0);

    float2 p = Corner(a, e1, e2, u, v);
    // A point in the half of the parallelogram beyond the edge b-c is folded back.
    float s1 = (c.x - b.x) * (p.y - b.y);
    float s2 = (c.y - b.y) * (p.x - b.x);
    float side = s1 - s2;
    if (side > 0)
        p = Corner(a, e1, e2, 1.0f - u, 1.0f - v);
    *out = p;
    return out;
}

float2* PointInDisc(RandomGen* gen, float2* out) {
    RandomGen local = *gen;
    float x, y;
    for (;;) {
        x = float(double(local.Next()) * 0x1p-30) - 1.0f;
        y = float(double(local.Next()) * 0x1p-30) - 1.0f;
        float xx = x * x;
        float yy = y * y;
        if (xx + yy <= 1.0f)
            break;
    }
    out->x = x;
    out->y = y;
    gen->m_state = local.m_state;
    return out;
}

float2* RandomPointInTriangle(float2* out, const float2& a, const float2& b, const float2& c) {
    return PointInTriangle(RandomGetContextGen(), out, a, b, c);
}

float2* RandomPointInDisc(float2* out) {
    return PointInDisc(RandomGetContextGen(), out);
}
