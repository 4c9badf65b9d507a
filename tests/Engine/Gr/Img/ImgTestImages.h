// Deterministic test images for the image library's tests and benchmarks:
// photograph-like pictures (smooth gradients, textured regions, noise and hard
// edges) and synthetic gradients, as ARGB 8888 pixels, plus block helpers and
// the peak signal-to-noise ratio.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace ImgTest {

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;  // ARGB, row after row
};

class Rng {
public:
    explicit Rng(uint64_t variant) : m_state(variant * 0x9e3779b97f4a7c15ull + 1) {}
    uint32_t Next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return uint32_t(m_state >> 16);
    }
    // Uniform in [0, 1).
    double Unit() { return (Next() & 0xffffff) / 16777216.0; }

private:
    uint64_t m_state;
};

inline uint32_t Clamp8(double v) { return v <= 0 ? 0u : v >= 255 ? 255u : uint32_t(v + 0.5); }

inline uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return (a << 24) | (r << 16) | (g << 8) | b; }

// Smooth value noise: a random lattice of `cell` pixels, bilinear between points.
class ValueNoise {
public:
    ValueNoise(Rng& rng, uint32_t width, uint32_t height, uint32_t cell)
        : m_cell(cell), m_cols(width / cell + 2), m_rows(height / cell + 2), m_grid(m_cols * m_rows) {
        for (double& v : m_grid)
            v = rng.Unit() * 2 - 1;
    }
    double At(uint32_t x, uint32_t y) const {
        const double fx = double(x) / m_cell, fy = double(y) / m_cell;
        const uint32_t ix = uint32_t(fx), iy = uint32_t(fy);
        double tx = fx - ix, ty = fy - iy;
        tx = tx * tx * (3 - 2 * tx);
        ty = ty * ty * (3 - 2 * ty);
        const double a = m_grid[iy * m_cols + ix], b = m_grid[iy * m_cols + ix + 1];
        const double c = m_grid[(iy + 1) * m_cols + ix], d = m_grid[(iy + 1) * m_cols + ix + 1];
        return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
    }

private:
    uint32_t m_cell, m_cols, m_rows;
    std::vector<double> m_grid;
};

// A photograph-like picture: a sky-to-ground gradient with large soft colour
// variations, a few objects with hard edges and their own shading, fine
// texture and sensor-like noise. With withAlpha the alpha channel holds a
// soft vignette with sharp cut-outs; otherwise alpha is 255.
inline Image MakePhoto(uint32_t width, uint32_t height, uint64_t variant, bool withAlpha = false) {
    Rng rng(variant);
    Image img;
    img.width = width;
    img.height = height;
    img.pixels.resize(size_t(width) * height);
    ValueNoise broad(rng, width, height, 96);
    ValueNoise medium(rng, width, height, 24);
    ValueNoise fine(rng, width, height, 4);
    ValueNoise alphaNoise(rng, width, height, 48);

    struct Shape {
        double cx, cy, rx, ry;
        double r, g, b;
        bool ellipse;
    };
    std::vector<Shape> shapes;
    const uint32_t count = 6 + rng.Next() % 6;
    for (uint32_t i = 0; i < count; ++i) {
        Shape s;
        s.cx = rng.Unit() * width;
        s.cy = rng.Unit() * height;
        s.rx = (0.05 + rng.Unit() * 0.2) * width;
        s.ry = (0.05 + rng.Unit() * 0.2) * height;
        s.r = 30 + rng.Unit() * 200;
        s.g = 30 + rng.Unit() * 200;
        s.b = 30 + rng.Unit() * 200;
        s.ellipse = rng.Next() & 1;
        shapes.push_back(s);
    }
    const double horizon = height * (0.4 + 0.2 * rng.Unit());
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            double r, g, b;
            if (y < horizon) {  // sky: blue to pale towards the horizon
                const double t = y / horizon;
                r = 90 + 120 * t;
                g = 140 + 90 * t;
                b = 230 - 20 * t;
            } else {  // ground: greens and browns
                const double t = (y - horizon) / (height - horizon);
                r = 110 - 50 * t;
                g = 120 - 40 * t;
                b = 60 - 30 * t;
            }
            const double n1 = broad.At(x, y), n2 = medium.At(x, y);
            r += 35 * n1 + 12 * n2;
            g += 30 * n1 - 10 * n2;
            b += 20 * n1 + 8 * n2;
            for (const Shape& s : shapes) {
                const double dx = (x - s.cx) / s.rx, dy = (y - s.cy) / s.ry;
                const bool inside = s.ellipse ? dx * dx + dy * dy < 1 : std::fabs(dx) < 1 && std::fabs(dy) < 1;
                if (inside) {
                    const double shade = 0.75 + 0.25 * (dx - dy) * 0.5 + 0.1 * n2;
                    r = s.r * shade;
                    g = s.g * shade;
                    b = s.b * shade;
                }
            }
            const double tex = 10 * fine.At(x, y);
            r += tex + (int(rng.Next() % 9) - 4);
            g += tex + (int(rng.Next() % 9) - 4);
            b += tex + (int(rng.Next() % 9) - 4);
            uint32_t a = 255;
            if (withAlpha) {
                const double dx = x / double(width) - 0.5, dy = y / double(height) - 0.5;
                double av = 255 * (1.2 - 2.2 * (dx * dx + dy * dy)) + 40 * alphaNoise.At(x, y);
                if ((x / 37 + y / 53) % 7 == 0)
                    av = 0;  // sharp transparent cut-outs
                a = Clamp8(av);
            }
            img.pixels[size_t(y) * width + x] = Argb(a, Clamp8(r), Clamp8(g), Clamp8(b));
        }
    }
    return img;
}

// Synthetic gradients: horizontal red, vertical green, diagonal blue ramps,
// alpha a horizontal ramp.
inline Image MakeGradient(uint32_t width, uint32_t height) {
    Image img;
    img.width = width;
    img.height = height;
    img.pixels.resize(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double u = width > 1 ? double(x) / (width - 1) : 0;
            const double v = height > 1 ? double(y) / (height - 1) : 0;
            img.pixels[size_t(y) * width + x] =
                Argb(Clamp8(255 * u), Clamp8(255 * u), Clamp8(255 * v), Clamp8(127.5 * (u + v)));
        }
    return img;
}

// Synthetic flat artwork: tiles of solid colours, thin lines and rings with
// hard edges, as in user-interface textures and cartoons.
inline Image MakeArtwork(uint32_t width, uint32_t height, uint64_t variant) {
    Rng rng(variant);
    Image img;
    img.width = width;
    img.height = height;
    img.pixels.resize(size_t(width) * height);
    uint32_t colours[64];
    for (uint32_t& c : colours)
        c = 0xFF000000u | (rng.Next() & 0xFFFFFFu);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t c = colours[((x / 53) * 7 + (y / 41) * 3) % 64];
            if ((x + 2 * y) % 97 < 2 || (3 * x + y) % 131 == 0)
                c = 0xFF101010u;  // thin dark lines
            const double dx = double(x % 128) - 64, dy = double(y % 128) - 64;
            const double r = std::sqrt(dx * dx + dy * dy);
            if (r > 40 && r < 46)
                c = 0xFFF0F0F0u;  // rings
            img.pixels[size_t(y) * width + x] = c;
        }
    return img;
}

// The 16 pixels of block (bx, by), edge pixels repeated past the image.
inline void GetBlock(const Image& img, uint32_t bx, uint32_t by, uint32_t out[16]) {
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t x = bx * 4 + i, y = by * 4 + j;
            if (x >= img.width)
                x = img.width - 1;
            if (y >= img.height)
                y = img.height - 1;
            out[j * 4 + i] = img.pixels[size_t(y) * img.width + x];
        }
}

inline void PutBlock(Image& img, uint32_t bx, uint32_t by, const uint32_t in[16]) {
    for (uint32_t j = 0; j < 4; ++j)
        for (uint32_t i = 0; i < 4; ++i) {
            const uint32_t x = bx * 4 + i, y = by * 4 + j;
            if (x < img.width && y < img.height)
                img.pixels[size_t(y) * img.width + x] = in[j * 4 + i];
        }
}

// PSNR in dB over the colour channels (alpha false) or the alpha channel.
inline double Psnr(const Image& a, const Image& b, bool alpha = false) {
    double sum = 0;
    size_t samples = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const uint32_t p = a.pixels[i], q = b.pixels[i];
        if (alpha) {
            const double d = double(p >> 24) - double(q >> 24);
            sum += d * d;
            ++samples;
        } else {
            for (uint32_t s = 0; s < 24; s += 8) {
                const double d = double((p >> s) & 0xff) - double((q >> s) & 0xff);
                sum += d * d;
            }
            samples += 3;
        }
    }
    if (sum == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * samples / sum);
}

}  // namespace ImgTest
