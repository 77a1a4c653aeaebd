# Helpers shared by every folder: one static library per src/ folder, one test
# executable per subsystem, all with the same warnings and sanitizer flags.

set(ORVALIS_WARNINGS -Wall -Wextra -Wpedantic)
# Sample loops call lrint/floor per sample: without errno they inline.
set(ORVALIS_CODEGEN -fno-math-errno)

if(ORVALIS_SANITIZE)
  set(ORVALIS_SANITIZE_CHECKS ${ORVALIS_SANITIZE})
  # GCC leaves a float converted to an integer it cannot hold out of
  # "undefined" (clang has it in); it is undefined all the same.
  if(ORVALIS_SANITIZE MATCHES "undefined")
    string(APPEND ORVALIS_SANITIZE_CHECKS ",float-cast-overflow")
  endif()
  add_compile_options(-fsanitize=${ORVALIS_SANITIZE_CHECKS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVALIS_SANITIZE_CHECKS})
endif()

# orvalis_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Include paths are rooted at src/, so headers are included as
# "platform/foundation/Clock.h", "CorePlayer/records/AudioChunk.h", ...
function(orvalis_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ORVALIS_WARNINGS} ${ORVALIS_CODEGEN})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# orvalis_test(<name> SOURCES ... DEPS ... [LABELS ...] [ENVIRONMENT VAR=value])
# Tests labelled "concurrent" also run under ThreadSanitizer in CI.
function(orvalis_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ORVALIS_WARNINGS} ${ORVALIS_CODEGEN})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvalis_testsupport GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # The simulated devices unless a test asks for a driver itself, also on a
  # machine with a sound card.
  set(properties ENVIRONMENT_MODIFICATION "ORVALIS_DRIVER=set:simulated")
  # The test discovery of this CMake splits list-valued properties, so a test
  # gets at most one variable of its own.
  list(LENGTH ARG_ENVIRONMENT count)
  if(count GREATER 1)
    message(FATAL_ERROR "orvalis_test(${name}): one ENVIRONMENT variable at most")
  elseif(count EQUAL 1)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

# orvalis_bench(<name> SOURCES ... DEPS ...)
function(orvalis_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVALIS_WARNINGS} ${ORVALIS_CODEGEN})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
