// The material compiler's entry: the compiler object, its hidden device,
// effect creation with the include handler, the material block
// "ZentorixMaterial", tweakable constants, textures and the technique walk;
// and the vocabulary editing tools show.
//
// Sections:
// [SECTION] Built-in constants
// [SECTION] Include handler
// [SECTION] Compiler object and device
// [SECTION] Compilation
// [SECTION] Material block and parameters
// [SECTION] Textures
// [SECTION] Entry points
// [SECTION] Vocabulary
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Error.h"
#include "Core/Common/FileSync.h"
#include "Core/Common/Sync.h"
#include "Port/D3d9/Recording/RecordingDevice.h"
#include "Port/D3dx/Hlsl/HlslFxCompiler.h"
#include "Services/Token/Token.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Internal.h"

namespace IZmat2Compiler {

// ---------------------------------------------------------------------------
// [SECTION] Built-in constants

namespace {

// Pairs a parameter semantic with the number of the built-in constant it stands for.
struct SemanticRow {
    const char* name;
    u32 number;
};
// Sorted by name for the binary search (case ignored).
const SemanticRow s_semantics[] = {
    {"AMBIENT", 6},      {"CAMERAPOSITION", 55}, {"DIFFUSE", 7},        {"DIRECTION", 15},
    {"FOGCOLOR0", 60},   {"FOGCOLOR1", 61},      {"FOGDEPTHCUE", 62},   {"FOGPARAM", 63},
    {"MODELCOLOR", 56},  {"PROJECTION", 0},      {"TIME", 57},          {"VIEW", 1},
    {"VIEWPROJECTION", 2}, {"WORLD", 3},         {"WORLDVIEW", 4},      {"WORLDVIEWPROJECTION", 5},
};

// (token, number) of the 65 built-in constants, as the back end keeps them.
const u32 s_builtinTokens[65][2] = {
    {0x303ebb81, 5},  {0x30d4a8ef, 7},  {0x3103a15a, 23}, {0x311e2790, 60}, {0x3136dee6, 15}, {0x315b8673, 59},
    {0x31b97327, 57}, {0x357970d9, 58}, {0x359e28ee, 31}, {0x35b8af24, 63}, {0x3674487d, 39}, {0x3674487e, 40},
    {0x37bee87d, 1},  {0x39a78220, 8},  {0x39d67a8b, 24}, {0x39f100c1, 61}, {0x3a09b817, 16}, {0x3d0e986c, 6},
    {0x3e71021f, 32}, {0x3f4721ae, 41}, {0x3f4721af, 42}, {0x427a5b51, 9},  {0x42a953bc, 25}, {0x42dc9148, 17},
    {0x42e868b3, 62}, {0x4743db50, 33}, {0x4819fadf, 43}, {0x4819fae0, 44}, {0x4b4d3482, 10}, {0x4b7c2ced, 26},
    {0x4baf6a79, 18}, {0x4e958dee, 3},  {0x5016b481, 34}, {0x50ecd410, 45}, {0x50ecd411, 46}, {0x54200db3, 11},
    {0x544f061e, 27}, {0x548243aa, 19}, {0x56f9e3f4, 0},  {0x58e98db2, 35}, {0x59bfad41, 47}, {0x59bfad42, 48},
    {0x5cf2e6e4, 12}, {0x5d21df4f, 28}, {0x5d551cdb, 20}, {0x61bc66e3, 36}, {0x62928672, 49}, {0x62928673, 50},
    {0x65c5c015, 13}, {0x65f4b880, 29}, {0x6627f60c, 21}, {0x6a8f4014, 37}, {0x6b655fa3, 51}, {0x6b655fa4, 52},
    {0x6e989946, 14}, {0x6ec791b1, 30}, {0x6efacf3d, 22}, {0x73621945, 38}, {0x743838d4, 53}, {0x743838d5, 54},
    {0x85cca0f8, 2},  {0xbee568ef, 55}, {0xc10cdfbe, 56}, {0xc7beef0b, 64}, {0xe648f6c0, 4},
};

// Folds a to z to upper case and leaves other bytes alone. The sign gives the order the binary
// search needs: the end of a string is 0 and sorts before a letter, so VIEW comes before
// VIEWPROJECTION. The result is 0 only when both strings end together.
int CompareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = (*a >= 'a' && *a <= 'z') ? *a - 32 : u8(*a);
        int cb = (*b >= 'a' && *b <= 'z') ? *b - 32 : u8(*b);
        if (ca != cb || !ca) return ca - cb;
    }
}

}  // namespace

// Returns BUILTIN_NONE for a null or unknown semantic. ReadParameters uses that answer to tell the
// material's own constants from those with a built-in meaning.
u32 BuiltinSemanticNumber(const char* semantic) {
    if (!semantic) return BUILTIN_NONE;
    u32 lo = 0, hi = u32(sizeof(s_semantics) / sizeof(s_semantics[0]));
    // The range includes lo and excludes hi. Looking for "time" among the 16 rows tries row 8
    // (MODELCOLOR), then row 12 (VIEWPROJECTION), then row 10, which matches and returns 57.
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        int c = CompareNoCase(semantic, s_semantics[mid].name);
        if (!c) return s_semantics[mid].number;
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    return BUILTIN_NONE;
}

// A result of TOKEN_BASE means that nothing was encoded. It is turned into 0, the value
// BuiltinConstantToken also uses for no token.
u32 TokenFromText(const char* text) {
    u32 token = TokenEncode(text);
    return token == TOKEN_BASE ? 0 : token;  // no letter that encodes
}

// The table is ordered by token and not by number, so a search by number has to walk through it.
// An unknown number gives 0.
u32 BuiltinConstantToken(u32 number) {
    for (const auto& row : s_builtinTokens)
        if (row[1] == number) return row[0];
    return 0;
}

// ---------------------------------------------------------------------------
// [SECTION] Include handler

// Hands #include to the caller's callback; the bytes live until Close.
class CIncluder final : public IFxInclude {
public:
    explicit CIncluder(FZmatInclude callback) : m_callback(callback) {}
    // The callback's result is judged by the array it fills: an empty one counts as a failure, so
    // an include file without content fails as well. Names that do not convert into 260 wide
    // characters are refused before the callback is asked.
    i32 Open(FxIncludeType, const char* fileName, const void*, const void** data, u32* bytes) override {
        wchar name[260];
        if (!StrUtf8ToWide(name, fileName, 260, STR_UTF_SYSTEM)) return D9_E_FAIL;
        TArray<byte> content;
        m_callback(name, &content);
        if (!content.Count()) return D9_E_FAIL;
        // The array is gone when this method returns, but the compiler reads the bytes until
        // Close. The copy is therefore held on the heap, and its data pointer becomes the key by
        // which Close finds it.
        auto* copy = new std::vector<byte>(content.Ptr(), content.Ptr() + content.Count());
        *data = copy->data();
        *bytes = u32(copy->size());
        m_open.emplace(*data, copy);
        return D9_OK;
    }
    // A pointer that was not handed out by Open, or was closed before, is ignored and still
    // reported as success.
    i32 Close(const void* data) override {
        auto it = m_open.find(data);
        if (it != m_open.end()) {
            delete it->second;
            m_open.erase(it);
        }
        return D9_OK;
    }
    // Frees the copies for which Close was not called, for instance after a compilation that
    // stopped early.
    ~CIncluder() override {
        for (auto& [k, v] : m_open) delete v;
    }

private:
    FZmatInclude m_callback;
    std::map<const void*, std::vector<byte>*> m_open;
};

// ---------------------------------------------------------------------------
// [SECTION] Compiler object and device

CCompiler::CCompiler(u32 debug, FZmatInclude include) : m_debug(debug), m_include(include) {}

// The effect was created on the device, so it is released first.
CCompiler::~CCompiler() {
    if (m_effect) m_effect->Release();
    if (m_device) m_device->Release();
}

// Puts the path of the effect before the message. Text longer than the buffer is cut off, as
// vsnprintf does not write past the size it is given.
void CCompiler::Error(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    LogPrintf(LOG_ERROR, "%s: %s", m_pathUtf8.c_str(), text);
}

// Like Error, but prefers the place in the source if the caller knows one. A null or empty
// location falls back to the path, so descriptors' locations can be passed on unchecked.
void CCompiler::ErrorAt(const char* location, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    LogPrintf(LOG_ERROR, "%s: %s", location && *location ? location : m_pathUtf8.c_str(), text);
}

// Returns an empty string and not null if the effect, the parameter or its location is missing;
// ErrorAt then shows the path instead.
const char* CCompiler::ParamLocation(const char* name) {
    FxHandle p = m_effect && name ? m_effect->GetParameterByName(nullptr, name) : nullptr;
    FxParameterDesc d{};
    if (!p || D9Failed(m_effect->GetParameterDesc(p, &d)) || !d.location) return "";
    return d.location;
}

// The hidden device: the recording device (it keeps Direct3D 9's default
// states and answers every Get), 1 x 1, software vertex processing, no
// depth buffer. It needs no window.
bool CCompiler::CreateDevice() {
    // A failure here or below leaves m_device null, so the next Compile tries again.
    ID9Object* object = RecordingCreateObject(D9_SDK_VERSION);
    if (!object) {
        Error("Failed to create DirectX9 device: 0x%08x", u32(D9_E_FAIL));
        return false;
    }
    D9DisplayMode mode{};
    object->GetAdapterDisplayMode(0, &mode);
    D9PresentParams pp{};
    pp.backBufferWidth = 1;
    pp.backBufferHeight = 1;
    // Format 0 means the adapter reported no mode, and a common format takes its place.
    pp.backBufferFormat = mode.format ? mode.format : D9FMT_X8R8G8B8;
    pp.backBufferCount = 1;
    pp.swapEffect = D9SWAPEFFECT_COPY;
    pp.windowed = 1;
    D9Result r = object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_SOFTWARE_VERTEXPROCESSING, &pp, &m_device);
    // Released before the result is tested, so both outcomes give up the reference.
    object->Release();
    if (D9Failed(r) || !m_device) {
        Error("Failed to create DirectX9 device: 0x%08x", u32(r));
        m_device = nullptr;
        return false;
    }
    // Taken before an effect has touched the device. CaptureTechnique restores these values and
    // CaptureEffect compares with them, so a snapshot taken later would hide the states an effect
    // had already changed.
    for (u32 s = 0; s < D9RS_COUNT; ++s) m_device->GetRenderState(s, &m_defaultRender[s]);
    for (u32 i = 0; i < MAX_STAGES; ++i)
        for (u32 s = 0; s < D9SAMP_COUNT; ++s) m_device->GetSamplerState(i, s, &m_defaultSampler[i][s]);
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] Compilation

namespace {

// Accepts null, which stands for no messages. The text is split so that each line becomes an entry
// of its own in the log.
void LogMessages(IFxBuffer* errors) {
    if (!errors) return;
    for (const std::string& line : FxMessageLines(static_cast<const char*>(errors->GetBufferPointer())))
        LogPrintf(LOG_ERROR, "%s\n", line.c_str());
}

}  // namespace

// Runs the compilation in a fixed order: create the effect, optionally preprocess the text, read
// the material block and parameters, then capture the techniques. The result gathers in
// m_material, which is not cleared here. An object should therefore serve one compilation, as in
// Zmat2CompilerCompileMemory.
bool CCompiler::Compile(u32 byteCount, const void* bytes, const char* text, const wchar* path) {
    m_path.assign(reinterpret_cast<const char16_t*>(path));
    // Leaves room for the terminator in a path buffer of 260 characters.
    if (m_path.size() > 259) m_path.resize(259);
    // One UTF-16 unit needs at most three bytes in UTF-8, and a surrogate pair takes four for its
    // two units. Three per unit plus the terminator is therefore enough; the string is then
    // shortened to the length the conversion returns.
    m_pathUtf8.assign(m_path.size() * 3 + 1, '\0');
    m_pathUtf8.resize(StrWideToUtf8(m_pathUtf8.data(), m_path.c_str(), u32(m_pathUtf8.size()), STR_UTF_SYSTEM));
    // The name the messages give: as scripts write paths, with '/', whatever
    // separators the engine handed over.
    for (char& c : m_pathUtf8)
        if (c == '\\')
            c = '/';
    if (m_effect) {
        m_effect->Release();
        m_effect = nullptr;
    }
    // The device is kept between calls, as are the defaults that CreateDevice read from it.
    if (!m_device && !CreateDevice()) return false;

    // Lives until the end of the function, so it serves both the effect creation and the later
    // preprocessing. Without a callback no include handler is passed at all.
    CIncluder includer(m_include);
    IFxInclude* include = m_include ? &includer : nullptr;
    IFxBuffer* errors = nullptr;
    // With debug set, the effect is built from the file at m_path and the bytes passed in are not
    // used; optimization is skipped as well. Otherwise the bytes are compiled and the path only
    // names them. Preshaders are turned off in both cases.
    D9Result r;
    if (m_debug)
        r = FxCreateEffectFromFile(m_device, m_path.c_str(), nullptr, include,
                                   FXSHADER_DEBUG | FXSHADER_SKIPOPTIMIZATION | FXSHADER_NO_PRESHADER, &m_effect,
                                   &errors);
    else
        r = FxCreateEffect(m_device, bytes, byteCount, nullptr, include, FXSHADER_NO_PRESHADER, &m_effect, &errors,
                           m_pathUtf8.c_str());
    // Logged before the result is tested, so messages of a successful compilation appear too.
    LogMessages(errors);
    if (errors) errors->Release();
    if (D9Failed(r) || !m_effect) {
        Error("the effect did not compile (the errors are above)");
        m_effect = nullptr;
        return false;
    }

    // The text is optional and is null for callers such as Zmat2CompilerCompileFile. It is
    // preprocessed with MAYA defined in front of it and kept in m_preprocessed; the effect itself
    // was already built without that definition.
    if (text) {
        std::string source = "#define MAYA\n";
        source += text;
        IFxBuffer* output = nullptr;
        // The pointer still holds the buffer released above. It must be cleared, or it could be
        // logged and released a second time if the call does not set it.
        errors = nullptr;
        r = FxPreprocessShader(source.data(), u32(source.size()), nullptr, include, &output, &errors);
        LogMessages(errors);
        if (errors) errors->Release();
        if (D9Failed(r) || !output) {
            Error("Failed to preprocess the effect source: 0x%08x", u32(r));
            return false;
        }
        // The buffer may count a terminator in its size, so trailing zeros are removed after the
        // copy.
        m_preprocessed.assign(static_cast<const char*>(output->GetBufferPointer()), output->GetBufferSize());
        while (!m_preprocessed.empty() && !m_preprocessed.back()) m_preprocessed.pop_back();
        output->Release();
    }

    // Has to come before the techniques: CaptureTechnique derives a sort order only if the
    // material block has not set one. Parameters read here are also entered in the lists ahead of
    // what the techniques add.
    if (!ReadMaterialBlock() || !ReadParameters()) return false;

    FxEffectDesc desc{};
    m_effect->GetDesc(&desc);
    for (u32 t = 0; t < desc.techniques; ++t) {
        FxHandle handle = m_effect->GetTechnique(t);
        FxTechniqueDesc td{};
        if (!handle || D9Failed(m_effect->GetTechniqueDesc(handle, &td))) return false;
        // The name of the technique decides which effect slot it fills. A missing name is passed
        // as an empty string.
        u32 effect = ZmatGetEffectIndex(td.name ? td.name : "");
        m_techniqueLocation = td.location ? td.location : "";
        if (effect >= ZMAT_SHADER_EFFECTS) {
            ErrorAt(td.location,
                    "Failed to process technique effect: %s: a technique's name is <quality>_<kind>, the kind one of "
                    "base, add, blend, mod2x, transparent, depthOutput, depthPrepass or depthShadow",
                    td.name ? td.name : "");
            return false;
        }
        // A base technique opens a new entry, and techniques of other kinds join the latest one.
        // The order in the source therefore decides which base an effect belongs to, and a base
        // has to come before its other effects.
        if (effect == ZMAT_EFFECT_BASE) {
            m_material.techniques.emplace_back();
            m_material.techniques.back().location = m_techniqueLocation;
        } else if (m_material.techniques.empty()) {
            ErrorAt(td.location, "Technique %s comes before any base technique.", td.name);
            ErrorAt(td.location, "Failed to process technique %s", td.name);
            return false;
        }
        if (!CaptureTechnique(&m_material.techniques.back(), handle, effect)) {
            ErrorAt(td.location, "Failed to process technique %s", td.name);
            return false;
        }
    }

    // An effect without a technique would make a material that draws
    // nothing, without a word.
    if (m_material.techniques.empty()) {
        Error("The effect has no technique: a material needs at least one base technique.");
        return false;
    }

    // One valid depthShadow effect in one pass is enough to make it required in the passes of all
    // techniques. If there is none, the material is flagged as casting no shadows and the
    // compilation succeeds.
    bool anyShadow = false;
    for (const Technique& t : m_material.techniques)
        for (const Pass& p : t.passes)
            if (p.effects[ZMAT_EFFECT_DEPTH_SHADOW].isValid) anyShadow = true;
    if (!anyShadow) {
        m_material.flags |= ZMAT_SHADER_FLAG_DISABLE_SHADOWS;
    } else {
        // Every technique must then define the shadow effect: a base effect
        // standing in for it would draw colour into the shadow map.
        // A technique that lacks it in every pass is named; one that lacks
        // it in some passes only names those passes.
        bool complete = true;
        for (const Technique& t : m_material.techniques) {
            // Counts the passes without the effect. With three passes of which one lacks it, that
            // pass is reported by number and name; with three lacking it, one message names the
            // technique. The loop goes on to the next technique, so a single run reports the gaps
            // of them all.
            u32 missing = 0;
            for (const Pass& p : t.passes)
                missing += p.effects[ZMAT_EFFECT_DEPTH_SHADOW].isValid ? 0 : 1;
            if (!missing)
                continue;
            complete = false;
            if (missing == t.passes.size()) {
                ErrorAt(t.location.c_str(), "Technique %s has no depthShadow effect while other techniques have one.",
                        t.name.c_str());
                continue;
            }
            for (u32 i = 0; i < t.passes.size(); ++i)
                if (!t.passes[i].effects[ZMAT_EFFECT_DEPTH_SHADOW].isValid)
                    ErrorAt(t.location.c_str(),
                            "Pass %u (%s) of technique %s has no depthShadow effect while its other passes have one.",
                          i, t.passes[i].name.c_str(), t.name.c_str());
        }
        if (!complete) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] Material block and parameters

namespace {

// The string annotation `name` of object, or null.
const char* AnnString(IFxEffect* e, FxHandle object, const char* name) {
    FxHandle a = e->GetAnnotationByName(object, name);
    const char* s = nullptr;
    if (!a || D9Failed(e->GetString(a, &s))) return nullptr;
    return s;
}

// An absent or unreadable annotation counts as false, so callers cannot tell it from one that was
// set to false.
bool AnnBool(IFxEffect* e, FxHandle object, const char* name) {
    FxHandle a = e->GetAnnotationByName(object, name);
    bool b = false;
    if (!a || D9Failed(e->GetBool(a, &b))) return false;
    return b;
}

// Callers put their default in *value first and may ignore the result, as ReadParameters does for
// the limits of a range.
bool AnnFloat(IFxEffect* e, FxHandle object, const char* name, float* value) {
    FxHandle a = e->GetAnnotationByName(object, name);
    return a && !D9Failed(e->GetFloat(a, value));
}

// Turns the two characters \n into a line break and \r into a carriage return; before another
// character the backslash is dropped. A single backslash at the end is dropped too. Working on
// bytes is fine for UTF-8, because a backslash does not occur inside a multi-byte character.
std::u16string Unescape(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (*s != '\\') {
            out += *s;
            continue;
        }
        if (!s[1]) break;
        ++s;
        switch (*s) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: out += *s; break;  // \" \\ and any other: the character
        }
    }
    // UTF-8 text never has more UTF-16 units than bytes, so its length plus the terminator is
    // enough room.
    std::u16string wide(out.size() + 1, u'\0');
    wide.resize(StrUtf8ToWide(wide.data(), out.c_str(), u32(wide.size())));
    return wide;
}

// Gives the conversion room for maxChars characters and the terminator, then shortens the string
// to the length that is returned.
std::u16string Wide(const char* s, u32 maxChars) {
    std::u16string w(maxChars + 1, u'\0');
    w.resize(StrUtf8ToWide(w.data(), s, maxChars + 1));
    return w;
}

}  // namespace

// The block is a parameter whose annotations carry the settings of the material. It is optional:
// without it the defaults stay in place and the result is still true.
bool CCompiler::ReadMaterialBlock() {
    FxHandle block = m_effect->GetParameterByName(nullptr, "ZentorixMaterial");
    if (!block) return true;
    // An unknown name stops the compilation. The position in g_zmatSortOrderNames is the stored
    // value, and i reaching the count means that no name matched.
    if (const char* order = AnnString(m_effect, block, "SortOrder")) {
        u32 i = 0;
        while (i < ZMAT_SORT_ORDER_COUNT && std::strcmp(order, g_zmatSortOrderNames[i]) != 0) ++i;
        if (i == ZMAT_SORT_ORDER_COUNT) {
            ErrorAt(ParamLocation("ZentorixMaterial"), "Unrecognized SortOrder %s", order);
            return false;
        }
        m_material.sortOrder = i;
    }
    // More lenient than SortOrder: a name that is not in the table leaves the value at 0 without a
    // message.
    if (const char* tri = AnnString(m_effect, block, "SortTri")) {
        m_material.sortTri = 0;
        for (u32 i = 0; i < ZMAT_SORT_TRI_COUNT; ++i)
            if (!std::strcmp(tri, g_zmatSortTriNames[i])) m_material.sortTri = i;
    }
    // hasDescription is kept apart from the text, so an empty description still differs from none.
    if (const char* description = AnnString(m_effect, block, "Description")) {
        m_material.description = Unescape(description);
        m_material.hasDescription = true;
    }
    return true;
}

// Makes a material constant of a float scalar or vector that carries a display name or a token.
// Textures are entered here if they are annotated with ForceReference. A parameter that cannot be
// described is skipped and is not an error.
bool CCompiler::ReadParameters() {
    FxEffectDesc desc{};
    if (D9Failed(m_effect->GetDesc(&desc))) return false;
    for (u32 i = 0; i < desc.parameters; ++i) {
        FxHandle h = m_effect->GetParameter(nullptr, i);
        FxParameterDesc pd{};
        if (!h || D9Failed(m_effect->GetParameterDesc(h, &pd))) continue;
        if (pd.type == FXPT_FLOAT && (pd.cls == FXPC_SCALAR || pd.cls == FXPC_VECTOR)) {
            // Built-in semantics, the material block itself and parameters marked Global are not
            // constants of this material.
            if ((pd.semantic && BuiltinSemanticNumber(pd.semantic) != BUILTIN_NONE) ||
                !std::strcmp(pd.name, "ZentorixMaterial") || AnnBool(m_effect, h, "Global"))
                continue;
            const char* display = AnnString(m_effect, h, "UiName");
            if (!display) display = AnnString(m_effect, h, "UIName");
            // The token comes from its own annotation or else from the display name. A parameter
            // with neither is left out, while one that has a token but no display name is shown
            // under its parameter name.
            const char* tokenName = AnnString(m_effect, h, "token");
            if (!tokenName) tokenName = display;
            if (!tokenName) continue;
            Constant c;
            float v[4] = {};
            // A scalar is spread over all four components, so 2.5 is stored as 2.5, 2.5, 2.5, 2.5.
            // A vector is read into an array that starts out as zeros.
            if (pd.cls == FXPC_SCALAR) {
                m_effect->GetFloat(h, &v[0]);
                v[1] = v[2] = v[3] = v[0];
            } else {
                m_effect->GetVector(h, v);
            }
            std::memcpy(c.value, v, sizeof(v));
            c.flags = (pd.cls == FXPC_SCALAR ? CONSTFLAG_SCALAR : 0) |
                      (AnnBool(m_effect, h, "PackAsBytes") ? CONSTFLAG_PACK_AS_BYTES : 0) |
                      (AnnBool(m_effect, h, "ColorPower") ? CONSTFLAG_COLOR_POWER : 0);
            // Without UiMin and UiMax the range is 0 to 1. The annotations hold one number each,
            // so the four components share the same limits.
            float lo = 0.0f, hi = 1.0f;
            AnnFloat(m_effect, h, "UiMin", &lo);
            AnnFloat(m_effect, h, "UiMax", &hi);
            for (auto& r : c.range) r[0] = lo, r[1] = hi;
            c.token = TokenFromText(tokenName);
            c.paramName = pd.name;
            c.displayName = Wide(display ? display : pd.name, 63);
            AddConstant(c);
        } else if (pd.type == FXPT_TEXTURE || pd.type == FXPT_TEXTURE2D || pd.type == FXPT_TEXTURECUBE) {
            u32 index;
            // The index is of no use here; the call serves to put the texture in the list. A
            // texture that AddTexture refuses ends the compilation.
            if (AnnBool(m_effect, h, "ForceReference") && !AddTexture(h, &index)) return false;
        }
    }
    return true;
}

// Keeps one entry per parameter name, compared with case. The first instance wins: a later one
// with other flags or another range is reported but changes nothing, and a different value is not
// compared.
void CCompiler::AddConstant(const Constant& c) {
    for (const Constant& old : m_material.constants) {
        if (old.paramName != c.paramName) continue;
        if (old.flags != c.flags)
            ErrorAt(ParamLocation(c.paramName.c_str()), "Not all instances of %s have the same flags!", c.paramName.c_str());
        if (std::memcmp(old.range, c.range, sizeof(c.range)) != 0)
            ErrorAt(ParamLocation(c.paramName.c_str()), "Not all instances of %s have the same range!", c.paramName.c_str());
        return;
    }
    m_material.constants.push_back(c);
}

// ---------------------------------------------------------------------------
// [SECTION] Textures

namespace {

// Whether the file holds a DDS cube map (the header's cube-map capability);
// false in *opened when it cannot be read.
bool IsDdsCube(const wchar* path, bool* opened) {
    // Reads the answer from the header and not from the file name. *opened tells a file that is no
    // cube map from one that could not be read, including a file that opened but whose content
    // could not be locked.
    IFile* file = nullptr;
    *opened = FileSyncOpen(path, FILE_OPEN_READ | FILE_OPEN_SHARED, FILE_OPEN_EXISTING, &file, nullptr);
    if (!*opened) return false;
    u32 bytes = 0;
    const void* data = file->Lock(&bytes);
    bool cube = false;
    // A DDS file starts with a 4-byte mark and a 124-byte header, 128 bytes together. The second
    // capability field lies 108 bytes into that header, at file offset 112, and its bit 0x200
    // marks a cube map. Shorter files or ones with another mark count as no cube map.
    if (data && bytes >= 128 && !std::memcmp(data, "DDS ", 4)) {
        u32 caps2;
        std::memcpy(&caps2, static_cast<const byte*>(data) + 4 + 108, 4);
        cube = (caps2 & 0x200) != 0;
    } else if (!data) {
        *opened = false;
    }
    file->Unlock(data);
    file->Release();
    return cube;
}

}  // namespace

// Gives the index of the texture in the material, adding it on first use. Type and resource are
// checked before the list is searched, so a repeated texture goes through the same checks and can
// still fail.
bool CCompiler::AddTexture(FxHandle parameter, u32* index) {
    FxParameterDesc pd{};
    m_effect->GetParameterDesc(parameter, &pd);
    if (pd.type != FXPT_TEXTURE && pd.type != FXPT_TEXTURE2D && pd.type != FXPT_TEXTURECUBE) {
        ErrorAt(pd.location, "%s is not a texture", pd.name ? pd.name : "");
        return false;
    }
    const char* display = AnnString(m_effect, parameter, "Name");
    if (!display) display = AnnString(m_effect, parameter, "UIName");
    if (!display) display = pd.name;
    const char* resource = AnnString(m_effect, parameter, "ResourceName");
    if (!resource) resource = "";
    u32 flags = (pd.type == FXPT_TEXTURECUBE ? TEXFLAG_CUBE : 0) |
                (AnnBool(m_effect, parameter, "UsesAlpha") ? TEXFLAG_USES_ALPHA : 0);
    // Adds the flag of the matching name. A word that is not in the table adds nothing and is not
    // reported.
    if (const char* c = AnnString(m_effect, parameter, "Compression")) {
        static const struct { const char* name; u32 flag; } kinds[] = {
            {"none", 0x10}, {"vu88", 0x8}, {"dxtn", 0x4}, {"3dc", 0x40}, {"dxtl", 0x80}};
        for (const auto& k : kinds)
            if (!std::strcmp(c, k.name)) flags |= k.flag;
    }
    if (*resource) {
        // Resolved against the folder of the effect path.
        std::u16string full = m_path;
        // Both separators are looked for, because m_path keeps the ones it was given; only
        // m_pathUtf8 was changed to '/'. For the path "a/b/x.fx" the resource "c.dds" becomes
        // "a/b/c.dds". A path without a separator leaves the resource name as it is.
        size_t slash = full.find_last_of(u"/\\");
        full = slash == std::u16string::npos ? std::u16string() : full.substr(0, slash + 1);
        full += Wide(resource, 259);
        bool opened = false;
        bool cube = IsDdsCube(full.c_str(), &opened);
        if (!opened) {
            std::string narrow(full.size() * 3 + 1, '\0');
            narrow.resize(StrWideToUtf8(narrow.data(), full.c_str(), u32(narrow.size())));
            ErrorAt(pd.location, "Can't open \"%s\" to verify texture type for cubemap validation.", narrow.c_str());
            return false;
        }
        // The declared parameter type and the image file have to agree in both directions: a cube
        // parameter needs a cube file, and a flat one must not have one.
        if (cube != ((flags & TEXFLAG_CUBE) != 0)) {
            ErrorAt(pd.location, "Cube map settings for \"%s\" are incorrect.", display);
            return false;
        }
    }
    // Case is ignored here, unlike in AddConstant. The entry found keeps its flags and resource,
    // and those worked out above are dropped.
    for (u32 i = 0; i < m_material.textures.size(); ++i)
        if (!CompareNoCase(m_material.textures[i].paramName.c_str(), pd.name)) {
            *index = i;
            return true;
        }
    Texture t;
    t.displayName = display;
    t.paramName = pd.name;
    t.resourceName = resource;
    t.flags = flags;
    bool present = false;
    // The results are not examined: an annotation of another type leaves its list empty, and the
    // texture is added all the same.
    ReadCodes(parameter, "TexGen", &t.texGen, false, &present);
    ReadCodes(parameter, "TexTrans", &t.texTransform, true, &present);
    *index = u32(m_material.textures.size());
    m_material.textures.push_back(std::move(t));
    return true;
}

// Codes of a string-array annotation; false (logged) when it is of another
// type, *present when it exists.
bool CCompiler::ReadCodes(FxHandle object, const char* name, std::vector<u32>* out, bool transform, bool* present) {
    *present = false;
    FxHandle a = m_effect->GetAnnotationByName(object, name);
    // An absent annotation is a success with nothing added, and *present stays false.
    if (!a) return true;
    FxParameterDesc ad{};
    // A plain string has no elements and is refused like another type; the codes must be an array
    // even if there is just one. Nothing has been added to *out at this point.
    if (D9Failed(m_effect->GetParameterDesc(a, &ad)) || ad.type != FXPT_STRING || !ad.elements) return false;
    *present = true;
    for (u32 i = 0; i < ad.elements; ++i) {
        const char* s = nullptr;
        FxHandle element = m_effect->GetParameterElement(a, i);
        // An element that cannot be read becomes an empty string, which both parsers log and turn
        // into 0. The list thus keeps one code per element, which matters for the length
        // comparison of TexGen and TexTrans.
        if (!element || D9Failed(m_effect->GetString(element, &s)) || !s) s = "";
        FxParameterDesc ed{};
        // The most exact place wins: that of the element, then that of the annotation, and finally
        // the path of the effect.
        const char* where = !D9Failed(m_effect->GetParameterDesc(element, &ed)) && ed.location && *ed.location
                                ? ed.location
                                : ad.location;
        const std::string at = std::string(where && *where ? where : m_pathUtf8.c_str()) + ": " + name;
        out->push_back(transform ? Zmat2TexTransParse(s, at.c_str()) : Zmat2TexGenParse(s, at.c_str()));
    }
    return true;
}

}  // namespace IZmat2Compiler

// ---------------------------------------------------------------------------
// [SECTION] Entry points

using namespace IZmat2Compiler;

// May be called repeatedly and from several threads: the lock covers both the test and the
// registration, so a compiler that is already there is left in place.
void Zmat2CompilerStartup() {
    static CCritSect s_lock;
    CCritSectLock lock(s_lock);
    if (!FxGetCompiler()) HlslRegisterFxCompiler();
}

// Compiles straight from the locked file content, so the file stays locked until the compilation
// has ended. No text is passed, which skips the preprocessing step. Unlock and Release also run if
// the lock gave no data, in which case the result is false.
bool Zmat2CompilerCompileFile(const wchar* path, u32 debug, TArray<byte>* out, FZmatInclude include) {
    IFile* file = nullptr;
    if (!path || !FileSyncOpen(path, FILE_OPEN_READ | FILE_OPEN_SHARED, FILE_OPEN_EXISTING, &file, nullptr))
        return false;
    u32 bytes = 0;
    const void* data = file->Lock(&bytes);
    bool ok = data && Zmat2CompilerCompileMemory(bytes, data, nullptr, path, debug, out, include);
    file->Unlock(data);
    file->Release();
    return ok;
}

bool Zmat2CompilerCompileMemory(u32 byteCount, const void* bytes, const char* text, const wchar* path, u32 debug,
                                TArray<byte>* out, FZmatInclude include) {
    ASSERT(path);  // "filename"
    static CCritSect s_oneAtATime;  // the rotating code-text buffers are process-wide
    CCritSectLock lock(s_oneAtATime);
    // A new object per call keeps the material of one compilation out of the next; its destructor
    // frees the effect and the device on each way out.
    CCompiler compiler(debug, include);
    if (!compiler.Compile(byteCount, bytes, text, path)) return false;
    // out may be null to check whether an effect compiles without producing a material. Write is
    // reached only after a successful compilation.
    return !out || compiler.Write(out);
}

// ---------------------------------------------------------------------------
// [SECTION] Vocabulary

namespace {

// The position in this table is the operation number, used in both directions below, so the order
// must not change.
const char* const s_fixedTexOp[ZMAT2_FIXED_TEXOPS] = {
    "Load", "Load alpha", "Load alpha inverse", "Add", "Add alpha", "Add alpha inverse", "Add smooth",
    "Blend alpha", "Blend alpha inverse", "Blend color", "Blend color inverse", "Premult alpha",
    "Premult alpha inverse", "Modulate", "Modulate 2x", "Modulate complement",
};
const char* const s_vectorNames[8] = {"Eye", "Half angle", "Light direction", "Normal", "Position", "Tangent",
                                      "Bitangent", "Sky"};
const char* const s_spaceNames[4] = {"Object", "Tangent", "View", "World"};
// The order sets the sequence in which Zmat2LayerFlagsToText writes the names.
const struct {
    const char* name;
    u32 bit;
} s_layerFlags[] = {
    {"AddArg", 0x1},          {"ModulateArg", 0x2},      {"Modulate2xArg", 0x200000}, {"ArgColorConstant", 0x4},
    {"ArgAlphaConstant", 0x8}, {"ArgColorDiffuse", 0x10}, {"ArgAlphaDiffuse", 0x20},   {"ClampX", 0x40},
    {"ClampY", 0x80},         {"WrapX", 0x100},          {"WrapY", 0x200},            {"Transform", 0x400},
    {"Project", 0x800},       {"Anisotropic", 0x1000},   {"BiasLessDetail", 0x2000},  {"BiasMoreDetail", 0x4000},
    {"Trilinear", 0x10000},   {"BooleanAlpha", 0x20000}, {"TextureIdentity", 0x100000},
};

// Tests for equality alone and gives no order. Case is folded for A to Z; other characters have to
// match exactly.
bool WideEqualsNoCase(const wchar* a, const char* b) {
    for (;; ++a, ++b) {
        u32 ca = (*a >= u'A' && *a <= u'Z') ? *a + 32 : *a;
        u32 cb = (*b >= 'A' && *b <= 'Z') ? *b + 32 : u8(*b);
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

}  // namespace

const char* Zmat2FixedTexOpName(u32 op) {
    ASSERT(op < ZMAT2_FIXED_TEXOPS);  // "op < arrsize(s_fixedTexOp)"
    return s_fixedTexOp[op];
}

// An unknown name gives ZMAT2_FIXED_TEXOPS, one past the last operation. Callers must test for it
// before they use the result with Zmat2FixedTexOpName, which asserts a smaller number.
u32 Zmat2FixedTexOpFromName(const wchar* name) {
    for (u32 i = 0; i < ZMAT2_FIXED_TEXOPS; ++i)
        if (WideEqualsNoCase(name, s_fixedTexOp[i])) return i;
    return ZMAT2_FIXED_TEXOPS;
}

// Out-of-range numbers give an empty string here and in Zmat2SpaceName, so the result can be
// printed as it is.
const char* Zmat2TexGenVectorName(u32 vector) { return vector < 8 ? s_vectorNames[vector] : ""; }
const char* Zmat2SpaceName(u32 space) { return space < 4 ? s_spaceNames[space] : ""; }

// Builds a texture-generation code from the two numbers of a layer. Zero and above name a
// coordinate set, and -1 to -3 stand for generated vectors. 0x4C is view space, 2 shifted by five
// bits, plus source 12, which Zmat2TexGenToText prints as "position_View".
u32 Zmat2LayerTexGen(i32 texArray, i32 transform) {
    u32 code;
    switch (texArray) {
        case -1: code = 0x4C; break;  // position, view space
        case -2: code = 0x4B; break;  // normal, view space
        case -3: code = 0x48; break;  // eye direction, view space
        default:
            ASSERT(texArray >= 0);  // "grTexArray >= 0"
            code = u32(texArray);
            break;
    }
    // -1 means no transform. Which other index is given makes no difference to the code; it just
    // turns on the transform bit.
    if (transform != -1) code |= ZMAT_TEXGEN_XFORM2D;
    return code;
}

// Names are separated by spaces or '|', and their case is ignored. "ClampX | wrapy" gives 0x40 |
// 0x200 = 0x240. Unknown words add nothing and are not reported.
u32 Zmat2LayerFlagsFromText(const char* text) {
    u32 flags = 0;
    std::string word;
    for (const char* p = text;; ++p) {
        if (*p && *p != ' ' && *p != '|') {
            word += *p;
            continue;
        }
        // Reached at a separator and also at the terminator, so the last word is looked up before
        // the loop ends. Two separators in a row leave an empty word, which is skipped.
        for (const auto& f : s_layerFlags)
            if (!word.empty() && !CompareNoCase(word.c_str(), f.name)) flags |= f.bit;
        word.clear();
        if (!*p) break;
    }
    return flags;
}

// Writes the names in table order, joined by '|', so 0x240 becomes "ClampX|WrapY".
void Zmat2LayerFlagsToText(u32 flags, char* dest, u32 destChars) {
    std::string out;
    for (const auto& f : s_layerFlags) {
        if (!(flags & f.bit)) continue;
        if (!out.empty()) out += "|";
        out += f.name;
        // Clearing the bits already written leaves those without a name, which the assertion below
        // reports.
        flags &= ~f.bit;
    }
    ASSERT(!flags);  // "!texFlags"
    if (!destChars) return;
    StrCopy(dest, out.c_str(), destChars);
}
