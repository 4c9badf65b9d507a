/*
 * Fills the five converter registries by calling each one's registration function in a fixed
 * sequence, with no state kept here.
 */
#include "Engine/Gr/Img/ImgLib.h"

#include "Engine/Gr/Img/ImgAdj.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgFlip.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "Engine/Gr/Img/ImgUnpack.h"

void ImgRegisterConverters() {
    ImgBltRegisterBlitters();
    ImgFlipRegisterFlippers();
    ImgUnpackRegisterUnpackers();
    ImgAdjRegisterAdjusters();
    ImgMipRegisterShrinkers();
}
