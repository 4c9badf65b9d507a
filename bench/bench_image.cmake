# The DXT comparison links libsquish; stb_dxt is a header (its implementation
# is compiled into the benchmark).
find_library(SQUISH_LIBRARY NAMES squish REQUIRED)
find_path(SQUISH_INCLUDE_DIR squish.h REQUIRED)
find_path(STB_INCLUDE_DIR stb_dxt.h PATH_SUFFIXES stb REQUIRED)
target_link_libraries(${name} PRIVATE ${SQUISH_LIBRARY})
target_include_directories(${name} SYSTEM PRIVATE ${SQUISH_INCLUDE_DIR} ${STB_INCLUDE_DIR})
