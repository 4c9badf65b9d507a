// Fonts and text on device contexts: faces found by name through the
// system's font matching, glyphs rendered by our font rasteriser (grey
// coverage for anti-aliased quality, one bit per pixel otherwise), text drawn
// opaque or transparent with the context's alignment, extents measured from
// glyph advances, and caret positions and hit tests of one line of text
// from shaping on the same face.
//
// A font is used by one thread at a time; fonts may be created on any thread.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Gdi/Gdi.h"

// Font quality (numbers kept): default, draft, proof and non-antialiased
// render one bit per pixel; antialiased and cleartype render grey coverage.
enum : u32 {
    GDI_DEFAULT_QUALITY = 0, GDI_DRAFT_QUALITY = 1, GDI_PROOF_QUALITY = 2,
    GDI_NONANTIALIASED_QUALITY = 3, GDI_ANTIALIASED_QUALITY = 4, GDI_CLEARTYPE_QUALITY = 5,
};
// Font weights (numbers kept): 400 normal, 700 bold; 600 and above pick a bold face.
enum : i32 { GDI_FW_NORMAL = 400, GDI_FW_BOLD = 700 };
// Text alignment (numbers kept): horizontal left/right/centre, vertical
// top/bottom/baseline of the reference point.
enum : u32 {
    GDI_TA_LEFT = 0, GDI_TA_RIGHT = 2, GDI_TA_CENTER = 6,
    GDI_TA_TOP = 0, GDI_TA_BOTTOM = 8, GDI_TA_BASELINE = 24,
};

struct GdiSize {
    i32 cx, cy;
};

class CGdiFontImpl;

class CGdiFont {
public:
    // height < 0: the character (em) height in pixels; height > 0: the cell
    // height (ascent + descent); 0: 12 pixels of character height. The face
    // name is matched by the system's font matching (an unknown name gets its
    // closest installed face). Null when no face can be loaded (logged).
    static CGdiFont* Create(const wchar* face, i32 height, i32 weight, bool italic, u32 quality);
    // The same from one font file (UTF-8 path), so that metrics are fixed.
    static CGdiFont* CreateFromFile(const char* path, i32 height, i32 weight, bool italic, u32 quality);
    ~CGdiFont();

    // The file the face was loaded from (UTF-8).
    const char* FilePath() const;
    // The face's family name (UTF-8; "" when the file names none).
    const char* Family() const;
    i32 Ascent() const;    // pixels above the baseline
    i32 Descent() const;   // pixels below it
    i32 Height() const { return Ascent() + Descent(); }
    i32 PixelSize() const; // the em size the glyphs are rendered at
    bool Antialiased() const;

    // Width (sum of the advances, no kerning) and height of the text.
    GdiSize TextExtent(const wchar* text, u32 length) const;

    CGdiFontImpl* Impl() const { return m_impl; }

private:
    explicit CGdiFont(CGdiFontImpl* impl) : m_impl(impl) {}
    CGdiFontImpl* m_impl;
};

// Draws the text with the context's selected font at the reference point
// (logical), aligned by the context's text alignment, in its text colour; an
// opaque background (the default) first fills the text's cell with the
// background colour. Grey coverage blends the text colour over the pixel
// (exact at 0 and 255). False without a font.
bool GdiTextOut(CGdiDc& dc, i32 x, i32 y, const wchar* text, u32 length);

// Text blends eight pixels at a time where the processor can (the default),
// else four: both give the same pixels. For tests, which draw both ways;
// false when eight was asked for and the processor cannot.
bool GdiTextWideBlend(bool wide);
// The extent of the text in the context's font (0, 0 without one).
GdiSize GdiTextExtent(const CGdiDc& dc, const wchar* text, u32 length);

// Another library of the process (the desktop's file chooser) uses the font
// matcher too: its configuration is then not handed back at exit, where the
// other still holds parts of it.
void GdiFontShareMatcher();

class CGdiTextLineImpl;

// One line of text shaped with a font: caret x positions of character
// positions and the character position under an x. The direction of the
// line is that of its first strong character.
class CGdiTextLine {
public:
    // Null when shaping fails (logged).
    static CGdiTextLine* Create(const CGdiFont* font, const wchar* text, u32 length);
    ~CGdiTextLine();
    u32 Length() const;
    i32 Width() const;
    bool RightToLeft() const;
    // The x of the leading (or trailing) edge of the character at cp; a cp
    // at or beyond the length gives the end of the line.
    i32 CpToX(u32 cp, bool trailing) const;
    // The character under x and whether x is in its trailing half. Left of
    // the text: -1, trailing (right of it for right-to-left lines); beyond
    // its end: the length, not trailing.
    void XToCp(i32 x, i32* cp, bool* trailing) const;

private:
    explicit CGdiTextLine(CGdiTextLineImpl* impl) : m_impl(impl) {}
    CGdiTextLineImpl* m_impl;
};
