# Service host: start-up, server and admission, dispatcher, reply nonce.

vorn_add_test(host-dispatcher-test LAYER kavren SOURCES tests/host/dispatcher-test.cpp)
vorn_add_test(host-nonce-test LAYER vorn-nonce SOURCES tests/host/nonce-test.cpp)
vorn_add_test(host-admission-test LAYER kavren SOURCES tests/host/admission-test.cpp)
vorn_add_test(host-crash-handler-test LAYER kavren SOURCES tests/host/crash-handler-test.cpp)
vorn_add_test(host-service-log-test LAYER kavren SOURCES tests/host/service-log-test.cpp)
vorn_add_test(host-server-lifetime-test LAYER kavren SOURCES tests/host/server-lifetime-test.cpp BENCH netns)
vorn_add_test(host-service-e2e-test LAYER kavren SOURCES tests/host/service-e2e-test.cpp tests/host/host-bench.cpp
  BENCH netns DEPENDS xvsigner-kavren TIMEOUT 600)

vorn_add_fuzzer(fuzz-request LAYER kavren SOURCES tests/fuzz/fuzz-request.cpp)
# No moc for the fuzzer: its <target>_autogen folder would sit among the fuzz-* programs.
if(TARGET fuzz-request)
  set_target_properties(fuzz-request PROPERTIES AUTOMOC OFF AUTORCC OFF)
endif()
vorn_add_test(host-service-limits-test LAYER kavren SOURCES tests/host/service-limits-test.cpp tests/host/host-bench.cpp
  BENCH netns DEPENDS xvsigner-kavren TIMEOUT 300)
vorn_add_test(host-message-path-test LAYER kavren SOURCES tests/host/message-path-test.cpp tests/host/host-bench.cpp
  BENCH netns)
vorn_add_test(host-service-flood-test LAYER kavren SOURCES tests/host/service-flood-test.cpp tests/host/host-bench.cpp
  BENCH netns DEPENDS xvsigner-kavren TIMEOUT 300)
