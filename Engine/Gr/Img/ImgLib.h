// Start-up of the image library's converter registries.
#pragma once

// Registers, in this order, the blitters, the flippers, the alpha unpackers,
// the colour adjusters and the mip shrinkers (each once; repeat calls do
// nothing). Called at start-up after the table checks, before the first
// conversion; the registries are read-only afterwards.
void ImgRegisterConverters();
