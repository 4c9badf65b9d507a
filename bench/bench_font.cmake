# The FreeType comparison: FreeType itself, with a glyph cache of the benchmark's own.
pkg_check_modules(BENCH_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
target_link_libraries(${name} PRIVATE PkgConfig::BENCH_FREETYPE)
