# The handshake and monitoring actions, and the JavaScript client library.

vorn_add_test(client-handshake-test LAYER vorn-actions SOURCES tests/client/handshake-test.cpp)
vorn_add_test(client-handshake-e2e-test LAYER kavren SOURCES tests/client/handshake-e2e-test.cpp tests/host/host-bench.cpp
  BENCH netns DEPENDS xvsigner-kavren)
