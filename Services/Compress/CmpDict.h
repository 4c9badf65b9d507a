// The dictionary coder: the encoder side of compressed blocks. It finds
// window matches (and, in the delta method, matches in an old version of the
// data), collects tokens with their symbol frequencies and writes token blocks
// with their own Huffman codes.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Compress/CmpIo.h"

// One token as the encoder chose it (for inspection of the coder's choices).
struct CmpDictToken {
    u32 kind;      // CMP_TOKEN_LITERAL, CMP_TOKEN_WINDOW or CMP_TOKEN_DELTA
    u32 value;     // literal byte or match length
    i32 distance;  // window distance, or the delta value of a delta match
};

enum : u32 { CMP_TOKEN_LITERAL = 0, CMP_TOKEN_WINDOW = 1, CMP_TOKEN_DELTA = 2 };

// Sees every token added and every token block ended (tests check the coder's
// choices with it).
class ICmpDictObserver {
public:
    virtual void OnToken(const CmpDictToken& token) = 0;
    virtual void OnBlockEnd(u32 tokenCount) = 0;
protected:
    ~ICmpDictObserver() = default;
};

// Writes the minimum-length field and the token stream of the dictionary method.
void CmpDictCompress(CCmpBitWriter* writer, const u8* source, u32 sourceBytes,
                     ICmpDictObserver* observer = nullptr);

// Writes the two minimum-length fields and the token stream of the delta method.
void CmpDictCompressDelta(CCmpBitWriter* writer, const u8* source, u32 sourceBytes,
                          const u8* oldSource, u32 oldSourceBytes,
                          ICmpDictObserver* observer = nullptr);
