// Glyph outlines through FreeType, caps through the GLU tessellator.
#include "Port/D3dx/Text/DxText.h"

#include <GL/glu.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

struct P2 {
    double x, y;
};

// One glyph's outline flattened into closed contours (font units).
struct Flattener {
    std::vector<std::vector<P2>> contours;
    double tolerance;  // font units
    P2 last{0, 0};

    void Add(P2 p) {
        std::vector<P2>& c = contours.back();
        if (!c.empty() && c.back().x == p.x && c.back().y == p.y)
            return;
        c.push_back(p);
        last = p;
    }
    // Subdivides until the control points lie within the tolerance of the chord.
    void Conic(P2 a, P2 b, P2 c, int depth) {
        const double dx = c.x - a.x, dy = c.y - a.y;
        const double len = std::sqrt(dx * dx + dy * dy);
        const double dist = len > 0 ? std::fabs((b.x - a.x) * dy - (b.y - a.y) * dx) / len
                                    : std::hypot(b.x - a.x, b.y - a.y);
        if (depth >= 16 || dist * 0.5 <= tolerance) {
            Add(c);
            return;
        }
        const P2 ab = {(a.x + b.x) / 2, (a.y + b.y) / 2}, bc = {(b.x + c.x) / 2, (b.y + c.y) / 2};
        const P2 m = {(ab.x + bc.x) / 2, (ab.y + bc.y) / 2};
        Conic(a, ab, m, depth + 1);
        Conic(m, bc, c, depth + 1);
    }
    void Cubic(P2 a, P2 b, P2 c, P2 d, int depth) {
        const double dx = d.x - a.x, dy = d.y - a.y;
        const double len = std::sqrt(dx * dx + dy * dy);
        auto off = [&](P2 p) {
            return len > 0 ? std::fabs((p.x - a.x) * dy - (p.y - a.y) * dx) / len : std::hypot(p.x - a.x, p.y - a.y);
        };
        if (depth >= 16 || std::max(off(b), off(c)) * 0.75 <= tolerance) {
            Add(d);
            return;
        }
        const P2 ab = {(a.x + b.x) / 2, (a.y + b.y) / 2}, bc = {(b.x + c.x) / 2, (b.y + c.y) / 2},
                 cd = {(c.x + d.x) / 2, (c.y + d.y) / 2};
        const P2 abc = {(ab.x + bc.x) / 2, (ab.y + bc.y) / 2}, bcd = {(bc.x + cd.x) / 2, (bc.y + cd.y) / 2};
        const P2 m = {(abc.x + bcd.x) / 2, (abc.y + bcd.y) / 2};
        Cubic(a, ab, abc, m, depth + 1);
        Cubic(m, bcd, cd, d, depth + 1);
    }
};

// Drops points that lie on the straight line through their neighbours: the
// tessellator may join their neighbours directly, which would leave the cap's
// edge without the side wall's two edges along it.
void DropCollinear(std::vector<P2>& c) {
    bool changed = true;
    while (changed && c.size() >= 3) {
        changed = false;
        for (size_t i = 0; i < c.size() && c.size() >= 3; ++i) {
            const P2& a = c[(i + c.size() - 1) % c.size()];
            const P2& b = c[i];
            const P2& e = c[(i + 1) % c.size()];
            const double cross = (b.x - a.x) * (e.y - b.y) - (b.y - a.y) * (e.x - b.x);
            const double scale = std::fabs(b.x - a.x) + std::fabs(b.y - a.y) + std::fabs(e.x - b.x) + std::fabs(e.y - b.y);
            if (std::fabs(cross) <= 1e-9 * scale * scale) {
                c.erase(c.begin() + long(i));
                changed = true;
                break;
            }
        }
    }
}

P2 ToP2(const FT_Vector* v) { return {double(v->x), double(v->y)}; }

int MoveTo(const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    f->contours.emplace_back();
    f->Add(ToP2(to));
    return 0;
}
int LineTo(const FT_Vector* to, void* user) {
    static_cast<Flattener*>(user)->Add(ToP2(to));
    return 0;
}
int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    f->Conic(f->last, ToP2(control), ToP2(to), 0);
    return 0;
}
int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    f->Cubic(f->last, ToP2(c1), ToP2(c2), ToP2(to), 0);
    return 0;
}

// Decodes one UTF-8 code point (malformed bytes become U+FFFD).
u32 NextCodePoint(const unsigned char*& s) {
    const u32 c = *s++;
    if (c < 0x80)
        return c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (extra < 0)
        return 0xFFFD;
    u32 cp = c & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if ((*s & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (*s++ & 0x3F);
    }
    return cp;
}

struct Builder {
    std::vector<float> vertices;
    std::vector<u32> indices;
    bool overflow = false;

    u32 Vertex(double x, double y, double z, float nx, float ny, float nz) {
        const u32 i = u32(vertices.size() / 6);
        vertices.insert(vertices.end(), {float(x), float(y), float(z), nx, ny, nz});
        return i;
    }
    // A triangle wound counter-clockwise about the normal of its first vertex.
    void Triangle(u32 a, u32 b, u32 c) {
        const float* pa = &vertices[a * 6];
        const float* pb = &vertices[b * 6];
        const float* pc = &vertices[c * 6];
        const double ux = pb[0] - pa[0], uy = pb[1] - pa[1], uz = pb[2] - pa[2];
        const double vx = pc[0] - pa[0], vy = pc[1] - pa[1], vz = pc[2] - pa[2];
        const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
        if (cx * pa[3] + cy * pa[4] + cz * pa[5] < 0)
            std::swap(b, c);
        indices.insert(indices.end(), {a, b, c});
    }
};

// What every tessellation keeps: the coordinates of vertices the tessellator
// adds where contours cross, and whether it reported an error.
struct TessBase {
    std::deque<GLdouble> extra;
    bool failed = false;
};

void GLAPIENTRY TessCombine(GLdouble coords[3], void*[4], GLfloat[4], void** out, void* user) {
    auto* t = static_cast<TessBase*>(user);
    for (int i = 0; i < 3; ++i)
        t->extra.push_back(coords[i]);
    *out = &t->extra[t->extra.size() - 3];
}
void GLAPIENTRY TessError(GLenum, void* user) { static_cast<TessBase*>(user)->failed = true; }

// The GLU tessellator's output for one cap.
struct CapTess : TessBase {
    CapTess(Builder* builder, double capZ, float normalZ) : b(builder), z(capZ), nz(normalZ) {}
    Builder* b;
    double z;
    float nz;
    std::vector<u32> pending;
};

void GLAPIENTRY TessBegin(GLenum, void*) {}
void GLAPIENTRY TessEdgeFlag(GLboolean, void*) {}
void GLAPIENTRY TessVertex(void* vertex, void* user) {
    auto* t = static_cast<CapTess*>(static_cast<TessBase*>(user));
    const GLdouble* p = static_cast<const GLdouble*>(vertex);
    t->pending.push_back(t->b->Vertex(p[0], p[1], t->z, 0, 0, t->nz));
    if (t->pending.size() == 3) {
        // The tessellator winds its triangles counter-clockwise about +z,
        // degenerate ones (filling a point on a straight edge) included: the
        // front cap, facing -z, takes them the other way round.
        if (t->nz > 0)
            t->b->indices.insert(t->b->indices.end(), {t->pending[0], t->pending[1], t->pending[2]});
        else
            t->b->indices.insert(t->b->indices.end(), {t->pending[0], t->pending[2], t->pending[1]});
        t->pending.clear();
    }
}
void GLAPIENTRY TessEnd(void*) {}

// The outline of the union of the glyph contours (the tessellator's boundary
// output): overlapping and touching contours become one, exterior loops
// counter-clockwise and holes clockwise (seen from +z).
struct BoundaryTess : TessBase {
    std::vector<std::vector<P2>> loops;
};

void GLAPIENTRY BoundaryBegin(GLenum, void* user) { static_cast<BoundaryTess*>(static_cast<TessBase*>(user))->loops.emplace_back(); }
void GLAPIENTRY BoundaryVertex(void* vertex, void* user) {
    const GLdouble* p = static_cast<const GLdouble*>(vertex);
    std::vector<P2>& loop = static_cast<BoundaryTess*>(static_cast<TessBase*>(user))->loops.back();
    if (loop.empty() || loop.back().x != p[0] || loop.back().y != p[1])
        loop.push_back({p[0], p[1]});
}

typedef void(GLAPIENTRY* TessFn)();

// Tessellates the contours (non-zero winding, seen from +z) into `user`'s
// callbacks; with boundaryOnly the outline of the filled region comes out as
// loops. False when the tessellator does not start or reports an error.
bool Tessellate(const std::vector<std::vector<P2>>& contours, double scale, TessBase* user, bool boundaryOnly,
                TessFn begin, TessFn vertex) {
    GLUtesselator* tess = gluNewTess();
    if (!tess)
        return false;
    gluTessCallback(tess, GLU_TESS_BEGIN_DATA, begin);
    gluTessCallback(tess, GLU_TESS_VERTEX_DATA, vertex);
    gluTessCallback(tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<TessFn>(TessCombine));
    gluTessCallback(tess, GLU_TESS_ERROR_DATA, reinterpret_cast<TessFn>(TessError));
    if (!boundaryOnly) {
        // An edge-flag callback makes the tessellator give plain triangles.
        gluTessCallback(tess, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<TessFn>(TessEdgeFlag));
        gluTessCallback(tess, GLU_TESS_END_DATA, reinterpret_cast<TessFn>(TessEnd));
    }
    // Either orientation of the font's contours fills by non-zero winding.
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_NONZERO);
    gluTessProperty(tess, GLU_TESS_BOUNDARY_ONLY, boundaryOnly ? GL_TRUE : GL_FALSE);
    gluTessNormal(tess, 0, 0, 1);
    size_t total = 0;
    for (const auto& c : contours)
        total += c.size();
    std::vector<GLdouble> coords;
    coords.reserve(total * 3);  // never grows: the tessellator keeps pointers into it
    gluTessBeginPolygon(tess, user);
    for (const auto& c : contours) {
        gluTessBeginContour(tess);
        for (const P2& p : c) {
            coords.insert(coords.end(), {p.x * scale, p.y * scale, 0.0});
            gluTessVertex(tess, &coords[coords.size() - 3], &coords[coords.size() - 3]);
        }
        gluTessEndContour(tess);
    }
    gluTessEndPolygon(tess);
    gluDeleteTess(tess);
    return !user->failed;
}

void Why(char* why, u32 chars, const char* format, ...) {
    if (!why || !chars)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, chars, format, args);
    va_end(args);
}

constexpr u32 MAX_TEXT_VERTICES = 65536;

// The outline loops of the union of some contours (scaled), as the mesh is
// built from them: closed, without repeated or collinear points.
bool UnionLoops(const std::vector<std::vector<P2>>& contours, double scale, std::vector<std::vector<P2>>* out) {
    BoundaryTess bt;
    if (!Tessellate(contours, scale, &bt, true, reinterpret_cast<TessFn>(BoundaryBegin),
                    reinterpret_cast<TessFn>(BoundaryVertex)))
        return false;
    out->clear();
    for (auto& loop : bt.loops) {
        if (loop.size() > 1 && loop.front().x == loop.back().x && loop.front().y == loop.back().y)
            loop.pop_back();
        DropCollinear(loop);
        if (loop.size() >= 3)
            out->push_back(std::move(loop));
    }
    return true;
}

// The side walls alone take four vertices per outline segment of non-zero
// length: a lower bound of the mesh's vertex count.
u64 WallVertices(const std::vector<std::vector<P2>>& loops) {
    u64 count = 0;
    for (const auto& c : loops)
        for (size_t i = 0; i < c.size(); ++i) {
            const P2 a = c[i], e = c[(i + 1) % c.size()];
            count += (a.x != e.x || a.y != e.y) ? 4 : 0;
        }
    return count;
}

// Keeps the vertex limit while the text is laid out. Glyphs whose ink
// overlaps form a cluster; clusters lie apart, so the union of the text is
// the clusters' unions side by side and their wall vertices add up. A
// cluster is measured when the next glyph starts clear of it (and when it
// has doubled since it was last measured), so a text far over the limit is
// refused after the glyphs that pass it, not after all of them.
struct LayoutLimit {
    std::vector<std::vector<P2>> cluster;
    double right = -HUGE_VAL;
    u64 clusterPoints = 0, measuredPoints = 0;
    u64 walls = 0;  // of the clusters closed so far
    u64 open = 0;   // of the open cluster when last measured
    double closedRight = -HUGE_VAL;
    bool exact = true;

    // False when the text is over the limit (or does not tessellate).
    bool Measure(bool close, bool* tessellated) {
        std::vector<std::vector<P2>> loops;
        if (!UnionLoops(cluster, 1.0, &loops)) {
            *tessellated = false;
            return false;
        }
        const u64 count = WallVertices(loops);
        if (close) {
            walls += count;
            open = 0;
            cluster.clear();
            clusterPoints = measuredPoints = 0;
        } else {
            open = count;
            measuredPoints = clusterPoints;
        }
        return walls + open <= MAX_TEXT_VERTICES;
    }
    bool Add(const std::vector<std::vector<P2>>& glyph, double left, double glyphRight, bool* tessellated) {
        // A glyph reaching back into a cluster already closed could merge
        // with it: from then on only the finished mesh is counted.
        if (left < closedRight)
            exact = false;
        if (!exact)
            return true;
        if (!cluster.empty() && left >= right) {
            closedRight = right;
            if (!Measure(true, tessellated))
                return false;
        }
        for (const auto& c : glyph) {
            cluster.push_back(c);
            clusterPoints += c.size();
        }
        right = cluster.size() == glyph.size() ? glyphRight : std::max(right, glyphRight);
        if (clusterPoints >= 2 * std::max<u64>(measuredPoints, MAX_TEXT_VERTICES / 4))
            return Measure(false, tessellated);
        return true;
    }
};

}  // namespace

bool DxTextMeshCreate(const char* fontPath, const char* text, float deviation, float extrusion,
                      DxTextMeshData* out, char* why, u32 whyChars) {
    *out = {0, 0, nullptr, nullptr};
    if (!std::isfinite(deviation) || deviation < 0 || !std::isfinite(extrusion) || extrusion < 0) {
        Why(why, whyChars, "the deviation and the extrusion must be finite and not negative");
        return false;
    }
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        Why(why, whyChars, "the font rasteriser did not start");
        return false;
    }
    if (!fontPath || FT_New_Face(library, fontPath, 0, &face) != 0 || !face->units_per_EM) {
        Why(why, whyChars, "the font file '%s' does not load", fontPath ? fontPath : "");
        FT_Done_FreeType(library);
        return false;
    }
    const double em = face->units_per_EM;
    Flattener flat;
    flat.tolerance = deviation > 0 ? double(deviation) * em : 1.0;
    // The glyph contours, placed along the line (font units).
    std::vector<std::vector<P2>> contours;
    LayoutLimit limit;
    bool tessellated = true;
    double pen = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*s) {
        const u32 cp = NextCodePoint(s);
        const FT_UInt glyph = FT_Get_Char_Index(face, cp);
        if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0)
            continue;
        if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            FT_Outline& outline = face->glyph->outline;
            static const FT_Outline_Funcs funcs = {MoveTo, LineTo, ConicTo, CubicTo, 0, 0};
            flat.contours.clear();
            FT_Outline_Decompose(&outline, &funcs, &flat);
            std::vector<std::vector<P2>> glyph;
            double left = HUGE_VAL, right = -HUGE_VAL;
            for (std::vector<P2>& c : flat.contours) {
                if (c.size() > 1 && c.front().x == c.back().x && c.front().y == c.back().y)
                    c.pop_back();
                DropCollinear(c);
                if (c.size() < 3)
                    continue;
                for (P2& p : c) {
                    p.x += pen;
                    left = std::min(left, p.x);
                    right = std::max(right, p.x);
                }
                glyph.push_back(std::move(c));
            }
            if (!glyph.empty() && !limit.Add(glyph, left, right, &tessellated)) {
                FT_Done_Face(face);
                FT_Done_FreeType(library);
                if (tessellated)
                    Why(why, whyChars, "the text needs more than %u vertices; a mesh holds at most %u",
                        MAX_TEXT_VERTICES, MAX_TEXT_VERTICES);
                else
                    Why(why, whyChars, "the glyph outlines do not tessellate");
                return false;
            }
            for (auto& c : glyph)
                contours.push_back(std::move(c));
        }
        pen += double(face->glyph->advance.x);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);

    Builder b;
    const double scale = 1.0 / em;
    // The union's outline, in ems.
    {
        BoundaryTess bt;
        if (!Tessellate(contours, scale, &bt, true, reinterpret_cast<TessFn>(BoundaryBegin),
                        reinterpret_cast<TessFn>(BoundaryVertex))) {
            Why(why, whyChars, "the glyph outlines do not tessellate");
            return false;
        }
        contours.clear();
        for (auto& loop : bt.loops) {
            if (loop.size() > 1 && loop.front().x == loop.back().x && loop.front().y == loop.back().y)
                loop.pop_back();
            DropCollinear(loop);
            if (loop.size() >= 3)
                contours.push_back(std::move(loop));
        }
    }
    // Caps: front (z = 0, facing -z) and back (z = extrusion, facing +z).
    for (int cap = 0; cap < 2 && !contours.empty(); ++cap) {
        CapTess t(&b, cap ? double(extrusion) : 0.0, cap ? 1.0f : -1.0f);
        if (!Tessellate(contours, 1.0, &t, false, reinterpret_cast<TessFn>(TessBegin),
                        reinterpret_cast<TessFn>(TessVertex))) {
            Why(why, whyChars, "the glyph outlines do not tessellate");
            return false;
        }
    }
    // Side walls: one quad per contour segment, facing away from the filled side.
    for (size_t k = 0; k < contours.size(); ++k) {
        const auto& c = contours[k];
        for (size_t i = 0; i < c.size(); ++i) {
            const P2 a = c[i], e = c[(i + 1) % c.size()];
            const double nx = e.y - a.y, ny = -(e.x - a.x);
            const double len = std::hypot(nx, ny);
            if (len == 0)
                continue;
            const float fx = float(nx / len), fy = float(ny / len);
            const u32 v0 = b.Vertex(a.x, a.y, 0, fx, fy, 0);
            const u32 v1 = b.Vertex(e.x, e.y, 0, fx, fy, 0);
            const u32 v2 = b.Vertex(e.x, e.y, extrusion, fx, fy, 0);
            const u32 v3 = b.Vertex(a.x, a.y, extrusion, fx, fy, 0);
            b.Triangle(v0, v1, v2);
            b.Triangle(v0, v2, v3);
        }
    }
    const u32 vertexCount = u32(b.vertices.size() / 6);
    if (vertexCount > MAX_TEXT_VERTICES) {
        Why(why, whyChars, "the text needs %u vertices; a mesh holds at most %u", vertexCount, MAX_TEXT_VERTICES);
        return false;
    }
    out->vertexCount = vertexCount;
    out->indexCount = u32(b.indices.size());
    out->vertices = static_cast<float*>(std::malloc(b.vertices.size() * sizeof(float) + 1));
    out->indices = static_cast<u16*>(std::malloc(b.indices.size() * sizeof(u16) + 1));
    if (!out->vertices || !out->indices) {
        DxTextMeshFree(out);
        Why(why, whyChars, "out of memory");
        return false;
    }
    if (!b.vertices.empty())
        std::memcpy(out->vertices, b.vertices.data(), b.vertices.size() * sizeof(float));
    for (size_t i = 0; i < b.indices.size(); ++i)
        out->indices[i] = u16(b.indices[i]);
    return true;
}

void DxTextMeshFree(DxTextMeshData* mesh) {
    std::free(mesh->vertices);
    std::free(mesh->indices);
    *mesh = {0, 0, nullptr, nullptr};
}
