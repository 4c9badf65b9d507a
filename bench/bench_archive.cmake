# CRC-32 is compared with zlib's and libdeflate's crc32 in the same run: the
# same two peers the compressor benchmark links.
include(${CMAKE_CURRENT_SOURCE_DIR}/bench_compress.cmake)
