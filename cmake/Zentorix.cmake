# Helpers shared by the folder CMakeLists files.
#
# The build graph is stated, not discovered: every library names the folders
# whose sources it compiles (each folder on its own, never its subfolders) and
# the libraries it really uses. A dependency that is not a target fails the
# configure step, and so does a source file that no target compiles.

# Fails the configure step unless every name in ARGN is a target.
function(zx_require_targets who)
  foreach(dep ${ARGN})
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${who}: '${dep}' is not a target (declare it before its users)")
    endif()
  endforeach()
endfunction()

# The .cpp/.c files directly in each folder of DIRS (relative to the calling
# CMakeLists), without the file names listed in EXCLUDE_FILES.
function(zx_collect_sources out)
  cmake_parse_arguments(ZX "" "" "DIRS;EXCLUDE_FILES" ${ARGN})
  set(srcs)
  foreach(d ${ZX_DIRS})
    cmake_path(ABSOLUTE_PATH d BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
               OUTPUT_VARIABLE dir)
    string(REGEX REPLACE "/$" "" dir "${dir}")
    if(NOT IS_DIRECTORY ${dir})
      message(FATAL_ERROR "no folder ${dir}")
    endif()
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    foreach(f ${found})
      get_filename_component(base ${f} NAME)
      if(NOT base IN_LIST ZX_EXCLUDE_FILES)
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# zx_library(NAME DIRS d... [EXCLUDE_FILES f...] DEPS lib...)
# A static library from the sources directly in DIRS; without sources, an
# interface library (headers only). DEPS are public: users of NAME get them.
function(zx_library name)
  cmake_parse_arguments(ZX "" "" "DIRS;DEPS;EXCLUDE_FILES" ${ARGN})
  zx_require_targets("zx_library(${name})" ${ZX_DEPS})
  zx_collect_sources(srcs DIRS ${ZX_DIRS} EXCLUDE_FILES ${ZX_EXCLUDE_FILES})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ZX_DEPS})
    set_property(GLOBAL APPEND PROPERTY ZX_BUILT_SOURCES ${srcs})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ZX_DEPS})
  endif()
endfunction()

# Test bodies are mostly the assertion macros' template code, and optimising it
# is most of their compile time while the code under test is in the libraries:
# they are compiled lightly (-Og with g++, -O0 in the sanitizer build).
#
# Parsing the test framework and the engine's headers costs about five seconds
# per source, more than most test files' own code: a test program compiles its
# sources in batches of eight, one translation unit each (so the helpers inside
# a test file's anonymous namespace need names of their own within the
# program). That beats a precompiled header with either compiler. With g++,
# the anonymous-namespace fixtures then sit in "included" files, which it would
# warn about for every test derived from them.
function(zx_test_body_options target)
  if(ZX_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# zx_test(NAME [ISOLATED] DIRS d... LIBS lib...): one GoogleTest program from
# the sources directly in DIRS (relative to tests/), with the shared test main.
#
# Each test runs in a process of its own, except in the sanitizer build: there
# a process costs a few tenths of a second to start and to check for leaks at
# its end (more than most tests take), so a program runs all its tests in one
# process, started before the short tests. ISOLATED programs (those whose
# tests start the program itself and send it signals) keep a process per test
# there too.
function(zx_test name)
  cmake_parse_arguments(ZX "ISOLATED" "" "DIRS;LIBS" ${ARGN})
  zx_require_targets("zx_test(${name})" ${ZX_LIBS})
  zx_collect_sources(srcs DIRS ${ZX_DIRS})
  if(NOT srcs)
    message(FATAL_ERROR "zx_test(${name}): no sources in ${ZX_DIRS}")
  endif()
  # The shared test main is compiled once for every test program.
  if(NOT TARGET zx_test_main)
    add_library(zx_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/Support/TestMain.cpp)
    target_include_directories(zx_test_main PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(zx_test_main PRIVATE Core GTest::gtest)
    zx_test_body_options(zx_test_main)
  endif()
  add_executable(${name} ${srcs} $<TARGET_OBJECTS:zx_test_main>)
  zx_test_body_options(${name})
  target_link_libraries(${name} PRIVATE ${ZX_LIBS} GTest::gtest GTest::gmock Threads::Threads Core)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  # Every test runs without the user's display: one that needs a display
  # starts its own Xvfb, so nothing opens on the desktop the suite runs from
  # (a failing start script's message box would wait there for a click).
  # One entry: the test discovery splits a list (./test.sh unsets
  # WAYLAND_DISPLAY as well).
  set(no_display "DISPLAY=unset:")
  if(ZX_SANITIZE AND NOT ZX_ISOLATED)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT 2400 COST 1000 ENVIRONMENT_MODIFICATION "${no_display}"
                         ENVIRONMENT ZX_TEST_RUNNER=ctest)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
                         ENVIRONMENT_MODIFICATION "${no_display}" ENVIRONMENT ZX_TEST_RUNNER=ctest
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZX_BUILT_SOURCES ${srcs})
endfunction()

# zx_tool(NAME SOURCE LIBS lib...): a benchmark or fuzz program from one
# source file, linking exactly the libraries it names.
function(zx_tool name source)
  cmake_parse_arguments(ZX "" "" "LIBS" ${ARGN})
  zx_require_targets("${name}" ${ZX_LIBS})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ZX_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY ZX_BUILT_SOURCES ${source})
endfunction()

# Marks sources that a program compiles outside the helpers above.
function(zx_mark_built)
  set_property(GLOBAL APPEND PROPERTY ZX_BUILT_SOURCES ${ARGN})
endfunction()

# Fails the configure step when a source file under FOLDERS belongs to no
# target: a folder left out of its library would otherwise drop silently.
function(zx_check_every_source_built)
  get_property(built GLOBAL PROPERTY ZX_BUILT_SOURCES)
  set(orphans)
  foreach(folder ${ARGN})
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
                                            ${PROJECT_SOURCE_DIR}/${folder}/*.c)
    foreach(f ${all})
      if(NOT f IN_LIST built)
        list(APPEND orphans ${f})
      endif()
    endforeach()
  endforeach()
  if(orphans)
    list(JOIN orphans "\n  " text)
    message(FATAL_ERROR "source files that no target builds:\n  ${text}")
  endif()
endfunction()
