# The effects compiled are the compiler's fuzz corpus.
target_compile_definitions(${name} PRIVATE ZX_ZMAT_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus/fuzz_zmat_compiler")
