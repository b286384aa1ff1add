# Test helpers shared by every area module (cmake/area-*.cmake).
find_package(GTest REQUIRED)

file(GLOB VORN_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(vorn-test-support STATIC ${VORN_TEST_SUPPORT_SOURCES})
target_include_directories(vorn-test-support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(vorn-test-support PUBLIC vorn-foundations vorn-resources PkgConfig::PCSC GTest::gtest GTest::gmock)
target_compile_definitions(vorn-test-support PUBLIC
  VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VORN_BINARY_DIR="${CMAKE_BINARY_DIR}"
  VORN_STAGED_EXE="${VORN_STAGED_EXE}")

# vorn_add_test(<name> SOURCES <files...> [LAYER <library>] [BENCH none|netns|pcsc] [LIBS <targets...>]
#               [DEPENDS <targets...>] [LABELS <labels...>] [TIMEOUT <seconds>])
# LAYER is the layer under test (vorn-foundations unless given): the test links it and nothing above it.
# BENCH netns runs the test in a private network namespace with loopback up;
# BENCH pcsc runs it inside the PC/SC bench (own pcscd in its own namespace).
function(vorn_add_test name)
  cmake_parse_arguments(T "" "BENCH;TIMEOUT;LAYER" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  if(NOT T_LAYER)
    set(T_LAYER vorn-foundations)
  endif()
  if(VORN_FUZZ)
    # The fuzz build builds the fuzz targets only; the test target exists for the area files to refer to.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LAYER} vorn-test-support ${T_LIBS})
    return()
  endif()
  if(NOT T_BENCH)
    set(T_BENCH none)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LAYER} vorn-test-support ${T_LIBS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_BENCH STREQUAL "netns")
    set(cmd ${CMAKE_SOURCE_DIR}/tests/support/in-netns $<TARGET_FILE:${name}>)
  elseif(T_BENCH STREQUAL "pcsc")
    set(cmd ${CMAKE_SOURCE_DIR}/tests/support/in-pcsc-bench $<TARGET_FILE:${name}>)
  else()
    set(cmd $<TARGET_FILE:${name}>)
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_BENCH};${T_LABELS}"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# vorn_add_fuzzer(<name> SOURCES <files...> [LAYER <library>] [LIBS <targets...>]): a libFuzzer target, built only with VORN_FUZZ.
# scripts/test runs every fuzz-* target briefly, with tests/fuzz/<name>/ as its seed corpus when present.
function(vorn_add_fuzzer name)
  cmake_parse_arguments(F "" "LAYER" "SOURCES;LIBS" ${ARGN})
  if(NOT F_LAYER)
    set(F_LAYER vorn-foundations)
  endif()
  if(NOT VORN_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LAYER} ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VORN_FUZZERS ${name})
endfunction()

# The layering, proven over the sources and the layer libraries (lowest first).
if(NOT VORN_FUZZ)
  get_property(layers GLOBAL PROPERTY VORN_LAYERS)
  set(archives)
  foreach(layer ${layers})
    get_target_property(kind ${layer} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(APPEND archives "${layer}=$<TARGET_FILE:${layer}>")
    endif()
  endforeach()
  add_test(NAME layers-test COMMAND ${CMAKE_SOURCE_DIR}/tests/support/check-layers ${CMAKE_SOURCE_DIR} ${archives})
  set_tests_properties(layers-test PROPERTIES TIMEOUT 60 LABELS none)
endif()
