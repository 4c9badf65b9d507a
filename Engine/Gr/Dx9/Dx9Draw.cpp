// Draw batches: items collected group by group and by vertex format, drawn
// pass by pass over runs of items that share a material and technique, with
// their textures, lights, depth, colour-write, multisample and alpha-to-
// coverage states, vertex shader, constants and buffers; identical geoset
// draws collapse into one instanced draw. Also the interface object's draws
// from caller memory.
#include "Engine/Gr/Dx9/Dx9Draw.h"

#include <bit>
#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9Fvf.h"
#include "Engine/Gr/Dx9/Dx9Shader.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"

namespace {

std::vector<DxDrawItem> s_items;
i32 s_first = -1;

const DdiCallbackTable& Up() { return *IDxUpcalls(); }

// --- collecting ----------------------------------------------------------------

struct Chain {
    u32 fvf = 0;
    i32 head = -1, tail = -1;
};

struct Collector {
    Chain chains[4];
    i32 tail = -1;

    void Append(i32 index) {
        if (tail < 0)
            s_first = index;
        else
            s_items[size_t(tail)].next = index;
        tail = index;
    }
    void Flush() {
        for (Chain& c : chains) {
            if (c.head < 0)
                continue;
            if (tail < 0)
                s_first = c.head;
            else
                s_items[size_t(tail)].next = c.head;
            tail = c.tail;
            c = {};
        }
    }
    void Add(i32 index, u32 fvf) {
        Chain* chain = &chains[3];
        for (u32 i = 0; i < 3; ++i)
            if (chains[i].head < 0 || chains[i].fvf == fvf) {
                chain = &chains[i];
                break;
            }
        if (chain->head < 0) {
            chain->head = index;
            chain->fvf = fvf;
        } else {
            s_items[size_t(chain->tail)].next = index;
        }
        chain->tail = index;
    }
};

// The item's buffer positions and sizes (see DxDrawItem), none without buffers.
void SetPositions(DxDrawItem* item) {
    const DxBufferAlloc* v = item->vertex;
    const DxBufferAlloc* i = item->index;
    item->vertexFirst = v && v->stride ? v->First() : 0;
    item->vertexTotal = v && v->stride ? v->Count() : 0;
    item->indexFirst = i && i->stride ? i->First() : 0;
    item->triangles = i && i->stride ? i->Count() / 3 : 0;
}

void CollectItems(DxDeviceContext* context, const DdiCmdDrawBatch* batch) {
    s_items.clear();
    s_first = -1;
    const byte* curr = reinterpret_cast<const byte*>(batch) + batch->hdr.size;
    const byte* term = reinterpret_cast<const byte*>(batch) + batch->totalBytes;
    const DdiCmdSetShader* material = nullptr;
    const DdiCmdSetCollage* collage = nullptr;
    u32 group = 0;
    bool haveGroup = false;
    Collector out;
    // The last item when it was a geoset drawn from the caches, and whether
    // the item being made is one.
    const DxDrawItem* repeat = nullptr;
    bool repeatNext = false;
    i32 count = 0;  // the items made so far (the list's size, without its division)
    while (curr < term) {
        const auto* record = reinterpret_cast<const GrDdiCommand*>(curr);
        // A record that does not fit its header or the batch ends the walk.
        if (u32(term - curr) < sizeof(GrDdiCommand) || record->size < sizeof(GrDdiCommand) ||
            record->size > u32(term - curr)) [[unlikely]] {
            LogPrintf(LOG_ERROR, "Direct3D 9 back end: malformed record in a draw batch");
            break;
        }
        const u32 id = record->id;
        if (id == DDI_CMD_SET_SHADER || id == DDI_CMD_SET_COLLAGE) {
            const u32 need = id == DDI_CMD_SET_SHADER ? sizeof(DdiCmdSetShader) : sizeof(DdiCmdSetCollage);
            if (record->size < need) [[unlikely]] {
                LogPrintf(LOG_ERROR, "Direct3D 9 back end: short record %u in a draw batch", id);
                break;
            }
            if (id == DDI_CMD_SET_SHADER)
                material = reinterpret_cast<const DdiCmdSetShader*>(record);
            else
                collage = reinterpret_cast<const DdiCmdSetCollage*>(record);
            curr += record->size;
            ASSERTMSG(curr != term, "curr != term");
            continue;
        }
        if (id != DDI_CMD_DRAW_DYNASET && id != DDI_CMD_DRAW_GEOSET && id != DDI_CMD_DRAW_RESERVED) [[unlikely]] {
            LogPrintf(LOG_ERROR, "Direct3D 9 back end: record %u in a draw batch", id);
            break;
        }
        if (record->size < sizeof(DdiCmdDraw)) [[unlikely]] {
            LogPrintf(LOG_ERROR, "Direct3D 9 back end: short draw record in a draw batch");
            break;
        }
        const auto* draw = reinterpret_cast<const DdiCmdDraw*>(record);
        curr += record->size;
        if (!haveGroup || draw->barrier != group) {
            out.Flush();
            group = draw->barrier;
            haveGroup = true;
        }
        // A draw needs its material and texture set: one written without them
        // is left out.
        if (!material || !collage) [[unlikely]] {
            LogPrintf(LOG_ERROR, "Direct3D 9 back end: draw without %s in a batch", material ? "texture set" : "material");
            continue;
        }
        // Made in place: every field but the world rows, which the transforms
        // below fill (clearing them here cost a string store per draw, and a
        // copy into the list as much). Growing the list moves the item the
        // draw before left to repeat: it is the last one.
        if (s_items.size() == s_items.capacity()) [[unlikely]] {
            s_items.reserve(s_items.size() + 256);
            if (repeat)
                repeat = &s_items.back();
        }
        DxDrawItem& item = s_items.emplace_back(draw, collage, material);
        if (id == DDI_CMD_DRAW_GEOSET) {
            const bool sorted = draw->materialFlags & 0x380000;
            if (repeat && !sorted && draw->setId == repeat->draw->setId &&
                draw->geometryId == repeat->draw->geometryId) {
                // The draw before drew this geoset from the caches: the same
                // buffers again, counted as the cache look-up counts them.
                item.software = repeat->software;
                item.fvf = repeat->fvf;
                item.vertex = repeat->vertex;
                item.index = repeat->index;
                item.vertexCount = repeat->vertexCount;
                item.vertexFirst = repeat->vertexFirst;
                item.vertexTotal = repeat->vertexTotal;
                item.indexFirst = repeat->indexFirst;
                item.triangles = repeat->triangles;
                context->draw.vertexCounts[item.software ? 1 : 0] += item.vertexTotal;
                // The buffers that made the draw before one to repeat, under
                // the same geoset ids, with nothing asked of the caches since.
                repeatNext = true;
            } else {
                IDxBufferOutputGeoset(context, material->shaderFlags, draw, &item.software, &item.fvf, &item.vertex,
                                      &item.index, &item.vertexCount);
                SetPositions(&item);
                // Kept for the next draw only when both buffers are the geoset's
                // cached ones (not sorted or skinned per frame).
                repeatNext = !sorted && item.vertex && item.index && item.vertex->buffer && item.index->buffer &&
                             context->geosetVb[draw->geometryId].vertex == item.vertex &&
                             context->geosetIb[draw->setId].index == item.index;
            }
        } else {
            IDxBufferOutputDynaset(context, draw, &item.software, &item.fvf, &item.vertex, &item.index,
                                   &item.vertexCount);
            SetPositions(&item);
        }
        out.Add(count++, item.fvf);
        repeat = repeatNext ? &item : nullptr;
        repeatNext = false;
    }
    out.Flush();
    IDxBufferFlushVertexCounts(context);
    if (out.tail >= 0)
        s_items[size_t(out.tail)].next = -1;
    // The models' transforms of every item at once, the first one's rows
    // copied: each reads a model the frame has not touched for a while, and
    // read one after another their waits for memory overlap instead of
    // stalling each draw in turn.
    const auto transformsOf = Up().DdiModelGetSubmodelTransforms;
    for (DxDrawItem& item : s_items) {
        if (item.vertex)
            transformsOf(item.draw->modelId, item.draw->submodel, &item.groups, &item.transforms);
        if (item.groups)
            std::memcpy(item.world, DxTransformRows(item.transforms, 0), sizeof item.world);
        else
            std::memset(item.world, 0, sizeof item.world);
    }
}

// --- per-item states ---------------------------------------------------------

void SetStateIfChanged(DxDeviceContext* context, u32* cached, u32 state, u32 value) {
    if (*cached != value) [[unlikely]] {
        DX_CHECK(context->device->SetRenderState(state, value));
        *cached = value;
    }
}

void SetDrawFlags(DxDeviceContext* context, u32 drawFlags) {
    DxDrawState& d = context->draw;
    if (!context->hazeMode)
        drawFlags |= DX_DRAW_NO_HAZE;
    const u32 changed = d.drawFlags ^ drawFlags;
    d.drawFlags = drawFlags;
    if ((changed & DX_DRAW_NO_MULTISAMPLE) && context->multiSampleType) [[unlikely]]
        DX_CHECK(context->device->SetRenderState(D9RS_MULTISAMPLEANTIALIAS, (drawFlags & DX_DRAW_NO_MULTISAMPLE) ? 0 : 1));
}

// What a draw's depth states follow, and the states they give (enable
// 0xFFFFFFFF: keep the device's).
struct DepthInputs {
    u32 shaderFlags, drawFlags, pass, passFlags, technique, disabled;
    bool operator==(const DepthInputs&) const = default;
};
struct DepthStates {
    u32 func, write, enable, bias;
};

// Worked out again only when its inputs change.
[[gnu::cold, gnu::noinline]] DepthStates DepthStatesOf(const DepthInputs& in) {
    const u32 shaderFlags = in.shaderFlags, drawFlags = in.drawFlags, pass = in.pass, passFlags = in.passFlags;
    DepthStates out;
    if (in.disabled) {
        out.func = 8;
        out.write = 0;
        out.enable = 0xFFFFFFFFu;
    } else {
        out.func = (pass && !(passFlags & 0x10) && !(drawFlags & DX_DRAW_DEPTH_LESS_EQUAL)) ? 3 : 4;
        out.write = 1;
        if ((shaderFlags & 0x100000) && (shaderFlags & 0x1000000))
            out.write = (drawFlags & DX_DRAW_SORT_MASK) ? 0 : 1;
        else if (shaderFlags & 0x1000000)
            out.write = 0;
        if (shaderFlags & 0xE00000)
            out.write = 0;
        if ((shaderFlags & 0x100) || (passFlags & 0x40))
            out.write = 0;
        out.enable = ((shaderFlags & 0x80) || (passFlags & 0x20)) ? 0 : 1;
        if (drawFlags & DX_DRAW_DEPTH_EQUAL)
            out.func = 3;
    }
    out.bias = 0;
    if (pass && (shaderFlags & 0x4000000)) {
        const float f = -(float(pass) / 65535.0f);
        std::memcpy(&out.bias, &f, 4);
    } else if ((shaderFlags & 0x800) && in.technique == 0) {
        out.bias = 0xB7800080u;
    } else if (drawFlags & DX_DRAW_DEPTH_BIAS) {
        out.bias = 0xB8000080u;
    }
    return out;
}

void SetDepthStates(DxDeviceContext* context, const DepthStates& states) {
    DxDrawState& d = context->draw;
    DxStateCache& s = context->state;
    SetStateIfChanged(context, &d.depthFunc, D9RS_ZFUNC, states.func);
    SetStateIfChanged(context, &s.depthWrite, D9RS_ZWRITEENABLE, states.write);
    if (states.enable != 0xFFFFFFFFu)
        SetStateIfChanged(context, &s.depthEnable, D9RS_ZENABLE, states.enable);
    SetStateIfChanged(context, &d.depthBias, D9RS_DEPTHBIAS, states.bias);
}

// Turns alpha to coverage on or off (the pass wants the other state).
[[gnu::cold, gnu::noinline]] void SwitchAlphaToCoverage(DxDeviceContext* context, u32 passFlags) {
    DxDrawState& d = context->draw;
    const u32 vendor = context->adapter.pciVendor;
    if ((passFlags & 0x1000) && !d.alphaToCoverage) {
        D9Result r = D9_E_FAIL;
        if (vendor == 0x10DE)
            r = context->device->SetRenderState(D9RS_ADAPTIVETESS_Y, 0x434F5441);  // "ATOC"
        else if (vendor == 0x1002)
            r = context->device->SetRenderState(D9RS_POINTSIZE, 0x314D3241);  // "A2M1"
        if (D9Succeeded(r))
            d.alphaToCoverage = 1;
        else
            context->adapter.devCaps &= ~u32(DDI_CAPS_ALPHA_TO_COVERAGE);
    } else if (!(passFlags & 0x1000) && d.alphaToCoverage) {
        if (vendor == 0x10DE)
            context->device->SetRenderState(D9RS_ADAPTIVETESS_Y, 0);
        else if (vendor == 0x1002)
            context->device->SetRenderState(D9RS_POINTSIZE, 0x304D3241);  // "A2M0"
        d.alphaToCoverage = 0;
    }
}

void SetAlphaToCoverage(DxDeviceContext* context, u32 passFlags) {
    if (!(context->adapter.devCaps & DDI_CAPS_ALPHA_TO_COVERAGE))
        return;
    if (bool(passFlags & 0x1000) != bool(context->draw.alphaToCoverage)) [[unlikely]]
        SwitchAlphaToCoverage(context, passFlags);
}

// Binds the texture set's layers to the pass's samplers (a new material,
// texture set or pass).
[[gnu::cold, gnu::noinline]] void BindCollage(DxDeviceContext* context, const DdiCmdSetCollage* collage,
                                              u32 stageCount, const i32* layers) {
    u32 layerCount = 0;
    const u32* ids = nullptr;
    Up().DdiCollageGetTextureIds(collage->collageId, &layerCount, &ids);
    i32 bind[DX_SHADER_MAX_SAMPLERS];
    if (stageCount > DX_SHADER_MAX_SAMPLERS)
        stageCount = DX_SHADER_MAX_SAMPLERS;
    for (u32 s = 0; s < stageCount; ++s) {
        const i32 layer = layers ? layers[s] : -1;
        if (layer < 0) {
            bind[s] = -1;
        } else if (u32(layer) < layerCount) {
            bind[s] = i32(ids[layer]);
        } else {
            // A layer the texture set does not have binds nothing.
            LOG_THROTTLED(LOG_ERROR, "Direct3D 9 back end: texture layer %d of %u", layer, layerCount);
            bind[s] = -1;
        }
    }
    IDxTextureBindSamplers(context, stageCount, bind);
}

bool SameConstants(const DdiCmdDraw* a, const DdiCmdDraw* b) {
    return a->constantCount == b->constantCount &&
           (a->constants == b->constants ||
            std::memcmp(a->constants, b->constants, size_t(a->constantCount) * sizeof(GrMaterialConstant)) == 0);
}


// What chooses a draw's vertex shader (IDxShaderSetVertexShader): the light
// counts as (omni << 8) | directional.
struct VertexShaderInputs {
    u32 shaderId, technique, pass, drawFlags, fvf, lights;
    bool operator==(const VertexShaderInputs&) const = default;
};
// The draw flags the vertex shader's choice reads: no haze, the flags of
// the generated shader.
constexpr u32 kVertexShaderDrawFlags = 0x20000 | 0x1000 | 0x8 | 0x4 | 0x2;

// Items from index on that can be one instanced draw; returns the count (at
// least 1), the last item taken and the union of their light masks.
[[gnu::cold, gnu::noinline]] u32 GatherInstances(DxDeviceContext* context, i32 index, i32* last, u32* lightMask) {
    const DxDrawItem& first = s_items[size_t(index)];
    const DdiCmdDraw* f = first.draw;
    *last = index;
    *lightMask = f->lightMask;
    if (first.groups != 1)
        return 1;
    u32 count = 1;
    for (i32 i = first.next; i >= 0; i = s_items[size_t(i)].next) {
        const DxDrawItem& item = s_items[size_t(i)];
        const DdiCmdDraw* d = item.draw;
        if (!item.vertex || (item.fvf & 0xF00) > 0x500 || d->hdr.id != f->hdr.id || d->setId != f->setId ||
            d->frustumId != f->frustumId || d->color != f->color || d->pass != f->pass || !SameConstants(d, f) ||
            item.collage->collageId != first.collage->collageId ||
            item.material->shaderId != first.material->shaderId || !item.index)
            break;
        const u32 mask = *lightMask | d->lightMask;
        if (std::popcount(mask) > 16 || item.groups != 1)
            break;
        *lightMask = mask;
        *last = i;
        ++count;
    }
    if (count < 2)
        return 1;
    void* out = nullptr;
    u32 offset = 0;
    if (!context->instanceBuffer)
        context->instanceBuffer = new DxInstanceBuffer;
    if (!DxInstanceBufferAppend(context->instanceBuffer, context, count * 48, &out, &offset)) {
        *last = index;
        *lightMask = f->lightMask;
        return 1;
    }
    float* rows = static_cast<float*>(out);
    for (i32 i = index;; i = s_items[size_t(i)].next) {
        std::memcpy(rows, s_items[size_t(i)].world, 48);
        rows += 12;
        if (i == *last)
            break;
    }
    DxInstanceBufferUnlock(context->instanceBuffer);
    DX_CHECK(context->device->SetStreamSourceFreq(0, D9STREAMSOURCE_INDEXEDDATA | count));
    DX_CHECK(context->device->SetStreamSourceFreq(1, D9STREAMSOURCE_INSTANCEDATA | 1));
    DX_CHECK(context->device->SetStreamSource(1, context->instanceBuffer->buffer, offset, 48));
    return count;
}

// Back to one instance a draw after an instanced one.
[[gnu::cold, gnu::noinline]] void EndInstancing(DxDeviceContext* context) {
    DX_CHECK(context->device->SetStreamSourceFreq(0, 1));
    DX_CHECK(context->device->SetStreamSourceFreq(1, 1));
    DX_CHECK(context->device->SetStreamSource(1, nullptr, 0, 0));
}

}  // namespace

const std::vector<DxDrawItem>& IDxDrawItems() { return s_items; }
i32 IDxDrawFirstItem() { return s_first; }

void IDxDrawStateInit(DxDeviceContext* context) { context->draw = DxDrawState{}; }

void IDxDrawForgetVertexFormat(DxDeviceContext* context) { context->state.lastFvf = 0; }

u32 IDxDrawBatch(DxDeviceContext* context, const DdiCmdDrawBatch* batch) {
    ASSERTMSG(context->device, "context->device");
    if (const u32 r = IDxDeviceBeginScene(context); r != DDI_OK)
        return r;
    if (context->devLost)
        return DDI_DEVICE_LOST;
    CollectItems(context, batch);
    if (s_first < 0)
        return DDI_OK;
    if (context->resetPending)
        return DDI_BATCH_REFUSED;
    context->drawInBatch = 1;
    IDxShaderForgetLastVertexShader();
    DxDrawState& d = context->draw;
    u32 draws = 0, materials = 0, passes = 0;
    bool resetRaised = false;

    const DdiCmdSetShader* current = nullptr;  // the run's material
    u32 technique = 0, pass = 0;
    i32 runStart = -1;
    u32 lastPass = 1;
    const TArray<DxConstBinding>* pixelConstants = nullptr;
    u32 stageCount = 0, texGenCount = 0, passFlags = 0;
    const i32* layers = nullptr;
    const u32* texGen = nullptr;
    const DdiCmdSetShader* boundMaterial = nullptr;
    const DdiCmdSetCollage* boundCollage = nullptr;
    u32 boundPass = 0xFFFFFFFFu;
    // The vertex shader the draw before left with nothing more to set, and
    // the inputs that chose it: a draw with the same inputs keeps it.
    ID9VertexShader* keptShader = nullptr;
    VertexShaderInputs keptInputs = {};
    u32 reads = 0;  // what the shader's register table reads (DX_READS_*)
    // The depth states of the draw before and what they followed.
    bool haveDepth = false;
    DepthInputs lastDepthIn = {};
    DepthStates depthStates = {};
    // The buffers the draw before bound.
    const DxBufferAlloc* boundVertex = nullptr;
    const DxBufferAlloc* boundIndex = nullptr;
    // The last item drawn whose states the next one may keep (see settledState),
    // with what its set-up found: whether it is lit, its lights, whether it
    // could have been instanced and whether it had a vertex shader.
    const DxDrawItem* settled = nullptr;
    bool lit = false, instancing = false, haveShader = false;
    DxDrawLights lights;

    // The list stays as collected while the batch draws.
    const DxDrawItem* const items = s_items.data();
    for (i32 i = s_first;;) {
        const DxDrawItem* item = i >= 0 ? &items[i] : nullptr;
        if (!item || item->material != current || item->draw->pass != technique) [[unlikely]] {
            if (lastPass) {
                if (!item)
                    break;
                current = item->material;
                technique = item->draw->pass;
                pass = 0;
                runStart = i;
            } else {
                i = runStart;
                item = &items[i];
                ++pass;
            }
            pixelConstants = nullptr;
            layers = nullptr;
            texGen = nullptr;
            stageCount = texGenCount = passFlags = 0;
            IDxShaderForgetLastVertexShader();
            keptShader = nullptr;
            settled = nullptr;
            if (!IDxShaderApplyPass(context, current->shaderId, pass, technique, &pixelConstants, &stageCount, &layers,
                                    &texGenCount, &texGen, &passFlags, &lastPass)) {
                lastPass = 1;
                current = nullptr;
                i = item->next;
                continue;
            }
        }
        if (!item->vertex) [[unlikely]] {
            i = item->next;
            continue;
        }
        const DdiCmdDraw* draw = item->draw;
        // The next item and its draw record, fetched while this one draws:
        // the driver's work for a draw leaves neither in the nearest cache.
        if (item->next >= 0) {
            const DxDrawItem& next = items[item->next];
            __builtin_prefetch(next.draw);
            __builtin_prefetch(next.material);
            __builtin_prefetch(next.world);
        }
        const u32 shaderFlags = item->material->shaderFlags;
        i32 last = i;
        // The draw before in the same run with the same material flags, lights,
        // vertex format and texture set left every state and the vertex shader
        // as this one wants them (a shader kept as it is: one that reads
        // material constants is chosen again for each draw's own): only its
        // constants, buffers and the draw itself are left (most draws of a
        // scene's models).
        const bool settledState = settled && keptShader && context->state.vertexShader == keptShader &&
                                  context->state.lastFvf == item->fvf && item->material == settled->material &&
                                  item->collage == settled->collage && item->fvf == settled->fvf &&
                                  item->software == settled->software && (item->index != nullptr) == (settled->index != nullptr) &&
                                  draw->materialFlags == settled->draw->materialFlags &&
                                  draw->lightMask == settled->draw->lightMask && draw->hdr.id == settled->draw->hdr.id;
        if (!settledState) [[unlikely]] {
            settled = nullptr;
            if (item->material != boundMaterial || item->collage != boundCollage || pass != boundPass) [[unlikely]] {
                BindCollage(context, item->collage, stageCount, layers);
                boundMaterial = item->material;
                boundCollage = item->collage;
                boundPass = pass;
                ++passes;
                if (!pass)
                    ++materials;
            }
            lit = ((shaderFlags & 0x10000) && !(item->fvf & D9FVF_DIFFUSE)) || (shaderFlags & 0x20000);
            u32 lightMask = draw->lightMask, instances = 1;
            instancing = (context->adapter.devCaps & DDI_CAPS_INSTANCING) && context->instancing && item->index &&
                         draw->hdr.id == DDI_CMD_DRAW_GEOSET && !(draw->materialFlags & DX_DRAW_NO_INSTANCING);
            if (instancing) [[unlikely]]
                instances = GatherInstances(context, i, &last, &lightMask);
            lights = DxDrawLights{};
            IDxDrawLightsOfDraw(lit, lightMask, draw->materialFlags, &lights, context);
            if (d.instanced && instances < 2) [[unlikely]]
                EndInstancing(context);
            d.instanced = instances >= 2;
            SetAlphaToCoverage(context, passFlags);
            const u32 fvf = item->fvf | (d.instanced ? D3DFVF_INSTANCED : 0u);
            const VertexShaderInputs inputs = {current->shaderId, technique, pass,
                                               draw->materialFlags & kVertexShaderDrawFlags, fvf,
                                               (lights.omniCount << 8) | lights.directionalCount};
            if (keptShader && inputs == keptInputs && context->state.vertexShader == keptShader &&
                context->state.lastFvf == fvf) {
                haveShader = true;
            } else [[unlikely]] {
                haveShader = IDxShaderSetVertexShader(
                    context, technique, current->shaderId, draw->materialFlags, pass, fvf, lights.directionalCount,
                    lights.omniCount, reinterpret_cast<const DxMaterialConstant*>(draw->constants), draw->constantCount,
                    d.vsConstants);
                keptShader = haveShader ? IDxShaderVertexShaderKept(context, d.vsConstants) : nullptr;
                keptInputs = inputs;
                // The table stays as filled while the shader is kept.
                reads = haveShader ? IDxDrawTableReads(d.vsConstants) | IDxDrawTableTransformReads(d.vsConstants) : 0;
            }
        }
        if (haveShader) {
            if (lit && (reads & DX_READS_LIGHTS))
                IDxDrawSetLightConstants(context, lights, d.vsConstants);
            if (!settledState) [[unlikely]] {
                const u32 colorWrite = (passFlags & 0x4) ? 0 : (passFlags & 0x8) ? 8 : 15;
                SetStateIfChanged(context, &context->state.colorWrite, D9RS_COLORWRITEENABLE, colorWrite);
            }
            // The draw before's colour is set already (the states and register it goes to are cached).
            if (!settledState || draw->color != settled->draw->color)
                IDxDrawSetColorConstants(context, shaderFlags, draw->color);
            if (!settledState) [[unlikely]] {
                SetDrawFlags(context, draw->materialFlags);
                // The same inputs as the draw before give the same states: only
                // their comparison with the device's is left.
                const DepthInputs depthIn = {shaderFlags, draw->materialFlags, pass, passFlags, technique,
                                             context->depthDisabled};
                if (!haveDepth || !(depthIn == lastDepthIn)) [[unlikely]] {
                    depthStates = DepthStatesOf(depthIn);
                    lastDepthIn = depthIn;
                    haveDepth = true;
                }
                SetDepthStates(context, depthStates);
            }
            if (reads & DX_READS_HAZE)
                IDxDrawSetHazeConstants(context);
            IDxDrawSetTransformConstants(context, draw, item->software, item->groups, item->transforms, item->world,
                                         reads);
            if (pixelConstants)
                IDxDrawSetPixelConstants(context, pixelConstants->Ptr(), pixelConstants->Count(), lights, draw);
            if (reads & DX_READS_MISC)
                IDxDrawSetMiscConstants(context, draw);
            // The buffers of the draw before, still bound: binding them again
            // would set nothing and stamp them in the same order of use.
            // A settled draw's buffers bound by the draw before are bound still.
            const bool sameBuffers = item->vertex == boundVertex && item->index == boundIndex && item->index &&
                                     (settledState || (d.vertexBuffer == item->vertex->buffer->vertex &&
                                                       d.stride == item->vertex->stride &&
                                                       d.indexBuffer == item->index->buffer->index));
            if (!sameBuffers)
                IDxBufferSetStream(context, item->vertex);
            boundVertex = item->vertex;
            boundIndex = item->index;
            D9Result r;
            if (item->index) {
                if (!sameBuffers)
                    IDxBufferSetIndices(context, item->index);
                r = context->device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, i32(item->vertexFirst), 0,
                                                          item->vertexCount, item->indexFirst, item->triangles);
            } else {
                r = context->device->DrawPrimitive(D9PT_TRIANGLELIST, item->vertexFirst, item->vertexCount / 3);
            }
            ++draws;
            if (r == D9ERR_DRIVERINTERNALERROR) [[unlikely]] {
                context->resetPending = 1;
                resetRaised = true;
                break;
            }
            settled = instancing ? nullptr : item;
        }
        if (context->devLost) [[unlikely]]
            break;
        i = items[last].next;
    }

    DX_CHECK(context->device->SetStreamSource(0, nullptr, 0, 0));
    DX_CHECK(context->device->SetStreamSource(1, nullptr, 0, 0));
    DX_CHECK(context->device->SetStreamSourceFreq(0, 1));
    DX_CHECK(context->device->SetStreamSourceFreq(1, 1));
    DX_CHECK(context->device->SetIndices(nullptr));
    d.vertexBuffer = nullptr;
    d.stride = 0;
    d.indexBuffer = nullptr;
    d.instanced = 0;
    context->drawInBatch = 0;
    IDxShaderForgetLastVertexShader();
    IDxTextureUnbindAll(context);
    DxStateCache& s = context->state;
    if (s.pixelShader) {
        DX_CHECK(context->device->SetPixelShader(nullptr));
        s.pixelShader = nullptr;
    }
    if (s.vertexShader) {
        DX_CHECK(context->device->SetVertexShader(nullptr));
        s.vertexShader = nullptr;
    }
    if (Up().DdiPerfAddCounter) {
        Up().DdiPerfAddCounter(GR_COUNTER_DRAW_CALLS, draws);
        Up().DdiPerfAddCounter(GR_COUNTER_MATERIALS, materials);
        Up().DdiPerfAddCounter(GR_COUNTER_MATERIAL_PASSES, passes);
    }
    return resetRaised ? DDI_BATCH_REFUSED : DDI_OK;
}

// --- the interface object's draws from caller memory -------------------------------

namespace {

// Before a draw from caller memory: the preset, the scene (opened without
// checking the answer) and the declaration of the vertices (position, and
// colour for the lines) through the cache the draws use. False: no draw.
bool BeginCallerDraw(DxDeviceContext* context, void (*preset)(DxDeviceContext*), u32 fvf) {
    if (!context->device || context->devLost)
        return false;
    preset(context);
    if (!context->inScene) {
        context->inScene = 1;
        context->device->BeginScene();
    }
    if (context->state.lastFvf == fvf)
        return true;
    if (D9Failed(IDxFvfSetDeclaration(context, fvf)))
        return false;
    context->state.lastFvf = fvf;
    return true;
}

}  // namespace

namespace IDx9 {

u32 CDx9Ddi::DrawLines(u32 count, const void* vertices) {
    DxDeviceContext* context = m_context;
    if (!BeginCallerDraw(context, IDxShaderSetUserLineState, D9FVF_XYZ | D9FVF_DIFFUSE))
        return context->device && !context->devLost ? DDI_NOT_AVAILABLE : DDI_DEVICE_LOST;
    DX_CHECK(context->device->DrawPrimitiveUP(D9PT_LINELIST, count, vertices, 16));
    return DDI_OK;
}

u32 CDx9Ddi::DrawTriangles(u32 vertexCount, const void* vertices, u32 triangleCount, const u32* indices) {
    DxDeviceContext* context = m_context;
    if (!BeginCallerDraw(context, IDxShaderSetOcclusionState, D9FVF_XYZ))
        return context->device && !context->devLost ? DDI_NOT_AVAILABLE : DDI_DEVICE_LOST;
    // The matrix goes through the shared register cache, so that the draw
    // code's copy of registers 0-3 stays true.
    IDxDrawSetVertexConstants(4u << 16, m_matrix, context);
    DX_CHECK(context->device->DrawIndexedPrimitiveUP(D9PT_TRIANGLELIST, 0, vertexCount, triangleCount, indices,
                                                     D9FMT_INDEX32, vertices, 12));
    return DDI_OK;
}

}  // namespace IDx9
