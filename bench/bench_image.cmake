# The DXT comparison links libsquish; stb_dxt is a header (its implementation
# is compiled into the benchmark).
find_library(SQUISH_LIBRARY NAMES squish REQUIRED)
find_path(SQUISH_INCLUDE_DIR squish.h REQUIRED)
find_path(STB_INCLUDE_DIR stb_dxt.h PATH_SUFFIXES stb REQUIRED)
target_link_libraries(${name} PRIVATE ${SQUISH_LIBRARY})
target_include_directories(${name} SYSTEM PRIVATE ${SQUISH_INCLUDE_DIR} ${STB_INCLUDE_DIR})
# The conversion comparisons: libswscale and pixman (linear conversions),
# stb_image_resize (a header, compiled into the benchmark) and libimagequant.
pkg_check_modules(BENCH_IMAGE_PEERS REQUIRED IMPORTED_TARGET libswscale libavutil pixman-1 imagequant)
target_link_libraries(${name} PRIVATE PkgConfig::BENCH_IMAGE_PEERS)
# The JPEG comparison: libjpeg-turbo (stb_image is a header, compiled into the benchmark).
pkg_check_modules(BENCH_JPEG REQUIRED IMPORTED_TARGET libjpeg)
target_link_libraries(${name} PRIVATE PkgConfig::BENCH_JPEG)
