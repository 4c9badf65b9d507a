# The example script is read from the source tree.
target_compile_definitions(${name} PRIVATE ZX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
