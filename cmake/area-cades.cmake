# CAdES-BES: the builder against SoftHSM2 and the AKIS card emulator, checked by openssl and BouncyCastle.
if(VORN_FUZZ)
  return()  # the fuzz build holds the fuzz targets only
endif()

# The strict second verifier, compiled into the build tree.
find_package(Java REQUIRED COMPONENTS Development)
set(VORN_BC_JARS /usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar)
set(VORN_CMS_VERIFY_DIR ${CMAKE_BINARY_DIR}/java/cms-verify)
add_custom_command(OUTPUT ${VORN_CMS_VERIFY_DIR}/CmsVerify.class
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_CMS_VERIFY_DIR}
  COMMAND ${Java_JAVAC_EXECUTABLE} -nowarn -cp ${VORN_BC_JARS} -d ${VORN_CMS_VERIFY_DIR}
          ${CMAKE_SOURCE_DIR}/tests/cades/CmsVerify.java
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/cades/CmsVerify.java
  COMMENT "Compiling the BouncyCastle CMS verifier")
add_custom_target(cms-verify ALL DEPENDS ${VORN_CMS_VERIFY_DIR}/CmsVerify.class)

add_library(vorn-cms-check STATIC tests/cades/cms-check.cpp)
target_link_libraries(vorn-cms-check PUBLIC vorn-test-support)
target_include_directories(vorn-cms-check PUBLIC ${CMAKE_SOURCE_DIR}/tests/cades)
target_compile_definitions(vorn-cms-check PRIVATE VORN_CMS_VERIFY_CLASSPATH="${VORN_CMS_VERIFY_DIR}:${VORN_BC_JARS}")
add_dependencies(vorn-cms-check cms-verify)

vorn_add_test(test-cades-builder LAYER vorn-formats SOURCES tests/cades/cades-builder-test.cpp
  LIBS vorn-cms-check vorn-pkcs11-fixture LABELS cades)
target_include_directories(test-cades-builder PRIVATE ${CMAKE_SOURCE_DIR}/tests/pkcs11)

# With the emulated AKIS card, inside the PC/SC bench (its own log folder: programs in a bench share a PID).
vorn_add_test(test-cades-akis LAYER vorn-formats BENCH pcsc TIMEOUT 300 LABELS cades
  SOURCES tests/cades/cades-akis-test.cpp tests/pcsc/akis-card.cpp LIBS vorn-cms-check)
target_include_directories(test-cades-akis PRIVATE ${CMAKE_SOURCE_DIR}/tests/pcsc ${CMAKE_SOURCE_DIR}/tests/pkcs11)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tmp-cades-akis)
set_property(TEST test-cades-akis APPEND PROPERTY ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/tmp-cades-akis")

# The two actions end to end on the action bench: the signatures, and (the same program, a service of its own)
# the refusals, each well under a minute.
vorn_add_action_test(test-cades-actions SOURCES tests/cades/cades-actions-test.cpp LIBS vorn-cms-check)
set(VORN_CADES_REFUSALS "Codes/*:Policy/*:CadesActions.AnEmptySignature*")
set_property(TEST test-cades-actions APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${VORN_CADES_REFUSALS}")
add_test(NAME test-cades-refusals COMMAND ${CMAKE_SOURCE_DIR}/tests/support/in-pcsc-bench
  ${CMAKE_SOURCE_DIR}/tests/pkcs11/in-private-usr-lib $<TARGET_FILE:test-cades-actions>)
set_tests_properties(test-cades-refusals PROPERTIES TIMEOUT 300 LABELS "pcsc;actions"
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;GTEST_FILTER=${VORN_CADES_REFUSALS}")

# Benchmark (not a test): build with -DVORN_BENCH=ON, run inside the benches:
#   tests/support/in-pcsc-bench tests/pkcs11/in-private-usr-lib <build>/bench-cades
if(VORN_BENCH)
  add_executable(bench-cades bench/cades-bench.cpp)
  target_link_libraries(bench-cades PRIVATE vorn-actions vorn-action-bench vorn-test-support OpenSSL::SSL)
endif()
