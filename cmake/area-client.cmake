# The handshake and monitoring actions, and the JavaScript client library.

vorn_add_test(client-handshake-test LAYER vorn-actions SOURCES tests/client/handshake-test.cpp)
vorn_add_test(client-handshake-e2e-test LAYER kavren SOURCES tests/client/handshake-e2e-test.cpp tests/host/host-bench.cpp
  BENCH netns DEPENDS xvsigner-kavren)

if(NOT VORN_FUZZ)
  find_program(VORN_NODE node REQUIRED)
  # The library's own logic under node's test runner.
  add_test(NAME client-js-test COMMAND ${VORN_NODE} --test ${CMAKE_SOURCE_DIR}/tests/client/vornsigner.test.mjs)
  set_tests_properties(client-js-test PROPERTIES TIMEOUT 60 LABELS none)
  # The browser driver (pinned playwright-core) goes into the build tree before the browser test runs.
  add_test(NAME client-browser-driver COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/install-driver ${CMAKE_BINARY_DIR}/browser-driver)
  set_tests_properties(client-browser-driver PROPERTIES TIMEOUT 300 LABELS none FIXTURES_SETUP browser-driver)
endif()
vorn_add_test(client-browser-test LAYER kavren SOURCES tests/client/browser-e2e-test.cpp tests/client/browser-bench.cpp tests/host/host-bench.cpp
  BENCH netns DEPENDS xvsigner-kavren TIMEOUT 600)
if(NOT VORN_FUZZ)
  set_tests_properties(client-browser-test PROPERTIES FIXTURES_REQUIRED browser-driver)
endif()

# The page's whole road on the action bench: handshake, card and certificate listings, a PKCS#1 signature.
if(NOT VORN_FUZZ)
  vorn_add_action_test(client-browser-sign-test LAYER kavren SOURCES tests/client/browser-sign-test.cpp
    tests/client/browser-bench.cpp LIBS vorn-cms-check vorn-xades-verify
    TIMEOUT 600)
  set_tests_properties(client-browser-sign-test PROPERTIES FIXTURES_REQUIRED browser-driver)
endif()

# The library under Node with ws (from the same pinned install) against the staged service.
vorn_add_test(client-node-host-test LAYER kavren SOURCES tests/client/node-host-test.cpp tests/client/browser-bench.cpp
  tests/host/host-bench.cpp BENCH netns DEPENDS xvsigner-kavren)
if(NOT VORN_FUZZ)
  set_tests_properties(client-node-host-test PROPERTIES FIXTURES_REQUIRED browser-driver)
endif()
