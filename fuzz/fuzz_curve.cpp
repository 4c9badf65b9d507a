// Fuzz target of the curve reader: any document that loads reads as a curve
// (attributes, modifier and keys of any shape), evaluates at a spread of
// times for every interpolation, writes out and reads back with the same key
// count in time order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "App/Gfx/Curve.h"
#include "Services/Xml/Xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    IXml::CXmlNode* node = XmlParse(data, u32(size), nullptr, nullptr, nullptr);
    if (!node)
        return 0;
    CCurve curve;
    curve.Read(node);
    for (u32 i = 1; i < curve.KeyCount(); ++i)
        if (!(curve.m_times[i - 1] <= curve.m_times[i]) && !std::isnan(curve.m_times[i - 1]) &&
            !std::isnan(curve.m_times[i]))
            abort();
    for (float t : {-1e30f, -1.0f, 0.0f, 0.5f, 1.0f, 7.25f, 1e30f})
        (void)curve.Evaluate(t);
    IXml::CXmlNode* out = XmlNodeCreate();
    out->SetName(u"curve");
    curve.Write(out);
    CCurve again;
    again.Read(out);
    if (again.KeyCount() != curve.KeyCount())
        abort();
    XmlNodeFree(out);
    XmlNodeFree(node);
    return 0;
}
