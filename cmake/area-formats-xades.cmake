# XAdES at the formats layer: the printed form, the canonical digests and the three signature modes
# against SoftHSM2, checked by xmlsec1.
if(VORN_FUZZ)
  return()
endif()

vorn_add_test(test-xades-c14n LAYER vorn-formats SOURCES tests/formats/xades-c14n-test.cpp LABELS xades)
vorn_add_test(test-xades-signatures LAYER vorn-formats SOURCES tests/formats/xades-signature-test.cpp
  tests/formats/xades-verifiers.cpp LIBS vorn-pkcs11-fixture LABELS xades)
target_include_directories(test-xades-signatures PRIVATE ${CMAKE_SOURCE_DIR}/tests/pkcs11 ${CMAKE_SOURCE_DIR}/tests/formats)

# The two XAdES actions end to end on the action bench, checked by xmlsec1 and Santuario.
vorn_add_action_test(test-xades-actions SOURCES tests/actions/xades-actions-test.cpp LIBS vorn-xades-verify)
