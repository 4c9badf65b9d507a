// The binary "bxml" form of an XML tree: a 4-byte tag, the offset of the
// string table, node records in pre-order and a table of distinct strings.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Xml/Xml.h"

constexpr u32 XML_BINARY_TAG = 0x6C6D7862;  // "bxml" read as a little-endian u32
constexpr u32 XML_BINARY_HEADER_BYTES = 8;
constexpr byte XML_BINARY_LONG = 0x80;      // flags: counts in two u32 fields
constexpr byte XML_BINARY_TEXT = 0x40;      // flags: a text offset follows the name
constexpr u32 XML_BINARY_SHORT_ATTRIBUTES = 64;
constexpr u32 XML_BINARY_SHORT_CHILDREN = 256;

// Reads data that begins with "bxml" (at least 8 bytes). A failed header
// check returns null with line 0; a failure inside the records with line 1.
IXml::CXmlNode* XmlBinaryRead(const byte* data, u32 bytes, const char** error, u32* line);

// The arena a reader builds a tree in, sized for a document of `bytes`; the
// tree's root owns it (CXmlNode::OwnArena).
CTempHeap* XmlArenaCreate(u32 bytes);
