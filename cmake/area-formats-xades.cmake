# XAdES at the formats layer: the printed form, the canonical digests and the three signature modes
# against SoftHSM2, checked by xmlsec1.
vorn_add_fuzzer(fuzz-xades-text LAYER vorn-formats SOURCES tests/formats/fuzz-xades-text.cpp)
if(VORN_FUZZ)
  target_include_directories(fuzz-xades-text PRIVATE ${CMAKE_SOURCE_DIR}/tests/foundations)
  return()
endif()

vorn_add_test(test-xades-c14n LAYER vorn-formats SOURCES tests/formats/xades-c14n-test.cpp LABELS xades)
vorn_add_test(test-xades-signatures LAYER vorn-formats SOURCES tests/formats/xades-signature-test.cpp
  LIBS vorn-pkcs11-fixture vorn-xades-verify LABELS xades)
target_include_directories(test-xades-signatures PRIVATE ${CMAKE_SOURCE_DIR}/tests/pkcs11)

# The two XAdES actions end to end on the action bench, checked by xmlsec1 and Santuario.
vorn_add_action_test(test-xades-actions SOURCES tests/actions/xades-actions-test.cpp LIBS vorn-xades-verify)

# Benchmark (not a test): enveloped signature of 16 MiB through the service against xmlsec1 --sign.
# Run: tests/support/in-pcsc-bench tests/pkcs11/in-private-usr-lib <build>/bench-xades
if(VORN_BENCH)
  add_executable(bench-xades bench/xades-bench.cpp)
  target_link_libraries(bench-xades PRIVATE vorn-actions vorn-action-bench vorn-xades-verify vorn-test-support)
endif()
