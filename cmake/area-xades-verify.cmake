# Independent XAdES verification for tests: xmlsec1, Apache Santuario (a Java program compiled into
# the build tree), the XAdES property checks (libxml2) and the test documents.
find_package(LibXml2 REQUIRED)
find_program(VORN_JAVAC javac REQUIRED)
find_program(VORN_JAVA java REQUIRED)

set(VORN_SANTUARIO_JARS /usr/share/java/xmlsec.jar:/usr/share/java/slf4j-api.jar:/usr/share/java/slf4j-nop.jar)
set(VORN_SANTUARIO_CLASSES ${CMAKE_BINARY_DIR}/tests/xades/java)
add_custom_command(OUTPUT ${VORN_SANTUARIO_CLASSES}/XadesVerify.class
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_SANTUARIO_CLASSES}
  COMMAND ${VORN_JAVAC} -nowarn -cp ${VORN_SANTUARIO_JARS} -d ${VORN_SANTUARIO_CLASSES}
          ${CMAKE_SOURCE_DIR}/tests/xades/java/XadesVerify.java
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/xades/java/XadesVerify.java
  COMMENT "Compiling the Santuario verifier")
add_custom_target(xades-santuario-verifier DEPENDS ${VORN_SANTUARIO_CLASSES}/XadesVerify.class)

add_library(vorn-xades-verify STATIC
  tests/xades/xades-verify.cpp tests/xades/xades-properties.cpp tests/xades/xades-documents.cpp)
target_include_directories(vorn-xades-verify PUBLIC ${CMAKE_SOURCE_DIR}/tests/xades)
target_link_libraries(vorn-xades-verify PUBLIC vorn-test-support LibXml2::LibXml2 OpenSSL::Crypto)
target_compile_definitions(vorn-xades-verify PRIVATE
  VORN_XADES_JAVA="${VORN_JAVA}" VORN_XADES_JAVA_CLASSPATH="${VORN_SANTUARIO_CLASSES}:${VORN_SANTUARIO_JARS}")
set_target_properties(vorn-xades-verify PROPERTIES AUTOMOC OFF)
add_dependencies(vorn-xades-verify xades-santuario-verifier)
if(VORN_FUZZ)
  set_target_properties(vorn-xades-verify PROPERTIES EXCLUDE_FROM_ALL ON)
  set_target_properties(xades-santuario-verifier PROPERTIES EXCLUDE_FROM_ALL ON)
endif()

# The verifiers proven on xmlsec1-made signatures over the documents, on tampered copies, on
# counter-signatures, another producer's signature and a large document.
vorn_add_test(test-xades-verifiers SOURCES tests/xades/verifier-selftest.cpp LIBS vorn-xades-verify LABELS xades)
vorn_add_test(test-xades-verifier-forms SOURCES tests/xades/verifier-forms-test.cpp LIBS vorn-xades-verify LABELS xades)
