# PKCS#11 tokens against SoftHSM2, and the stand-in module for the faults SoftHSM2 cannot make.
if(VORN_FUZZ)
  return()  # the fuzz build holds the fuzz targets only
endif()

add_library(pkcs11-standin MODULE tests/pkcs11/standin-module.c)
target_include_directories(pkcs11-standin PRIVATE /usr/include/p11-kit-1)
target_link_libraries(pkcs11-standin PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(pkcs11-standin PROPERTIES PREFIX "lib" OUTPUT_NAME "vorn-pkcs11-standin")

add_library(vorn-pkcs11-fixture STATIC tests/pkcs11/softhsm-fixture.cpp)
target_link_libraries(vorn-pkcs11-fixture PUBLIC vorn-test-support)
target_compile_definitions(vorn-pkcs11-fixture PUBLIC VORN_STANDIN_MODULE="$<TARGET_FILE:pkcs11-standin>")
add_dependencies(vorn-pkcs11-fixture pkcs11-standin)

vorn_add_test(test-pkcs11-softhsm LAYER vorn-smartcard SOURCES tests/pkcs11/softhsm-test.cpp LIBS vorn-pkcs11-fixture LABELS pkcs11)
vorn_add_test(test-pkcs11-standin LAYER vorn-smartcard SOURCES tests/pkcs11/standin-test.cpp LIBS vorn-pkcs11-fixture LABELS pkcs11)

# The driver copied to the shipped configuration's Linux path, inside a private view of /usr/lib.
add_test(NAME test-pkcs11-driver-path
  COMMAND ${CMAKE_SOURCE_DIR}/tests/pkcs11/in-private-usr-lib $<TARGET_FILE:test-pkcs11-softhsm>
          --gtest_filter=*DriverCopiedToTheConfiguredPath*)
set_tests_properties(test-pkcs11-driver-path PROPERTIES TIMEOUT 180 LABELS "none;pkcs11"
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# The "akisp11" path of the signing steps against the emulated AKIS card, inside the PC/SC bench.
vorn_add_test(test-pkcs11-akis LAYER vorn-smartcard BENCH pcsc TIMEOUT 300 LABELS pkcs11
  SOURCES tests/pkcs11/akis-test.cpp tests/pcsc/akis-card.cpp tests/pcsc/pcsc-bench.cpp)
target_include_directories(test-pkcs11-akis PRIVATE ${CMAKE_SOURCE_DIR}/tests/pcsc)
# Programs in the bench share one process id (their own PID namespace) and so one default log
# path under /tmp: this one keeps its log in a folder of its own.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tmp-pkcs11-akis)
set_property(TEST test-pkcs11-akis APPEND PROPERTY ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/tmp-pkcs11-akis")
