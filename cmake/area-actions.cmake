# The actions: request fields and reply text, card discovery, listings, raw signatures; end to end
# against the staged service on the action bench (tests/actions/action-bench.h).
if(VORN_FUZZ)
  return()  # the fuzz build holds the fuzz targets only
endif()

# The action bench, for every area's end-to-end action tests.
add_library(vorn-action-bench STATIC tests/actions/action-bench.cpp tests/host/host-bench.cpp
  tests/pcsc/akis-card.cpp tests/tckk/tckk-card.cpp)
target_include_directories(vorn-action-bench PUBLIC ${CMAKE_SOURCE_DIR}/tests/actions ${CMAKE_SOURCE_DIR}/tests/host
  ${CMAKE_SOURCE_DIR}/tests/pcsc ${CMAKE_SOURCE_DIR}/tests/tckk ${CMAKE_SOURCE_DIR}/tests/pkcs11)
target_link_libraries(vorn-action-bench PUBLIC vorn-pkcs11-fixture vorn-test-support vorn-smartcard vorn-nonce
  Qt5::Network Qt5::WebSockets)
add_dependencies(vorn-action-bench xvsigner-kavren pkcs11-standin)

# vorn_add_action_test(<name> SOURCES <files...> [LAYER <library>] [LIBS <targets...>] [READER_CONFS <confs>]
#                      [TIMEOUT <seconds>]): a test program on the action bench, run inside the PC/SC bench
# (with the extra reader entries READER_CONFS, colon-separated) and the private view of /usr/lib.
function(vorn_add_action_test name)
  cmake_parse_arguments(T "" "TIMEOUT;LAYER;READER_CONFS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LAYER)
    set(T_LAYER vorn-actions)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LAYER} vorn-action-bench vorn-test-support ${T_LIBS})
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/in-pcsc-bench
    ${CMAKE_SOURCE_DIR}/tests/pkcs11/in-private-usr-lib $<TARGET_FILE:${name}>)
  set(environment "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(T_READER_CONFS)
    list(APPEND environment "PCSC_BENCH_READER_CONFS=${T_READER_CONFS}")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "pcsc;actions" ENVIRONMENT "${environment}")
endfunction()

# The action frame: field reading and reply text.
vorn_add_test(test-actions-frame LAYER kavren LABELS actions SOURCES tests/actions/frame-test.cpp)
# Discovery over real drivers (SoftHSM2, a file that is not a library), no PC/SC.
vorn_add_test(test-actions-discovery LAYER vorn-actions LABELS actions LIBS vorn-pkcs11-fixture
  SOURCES tests/actions/discovery-test.cpp)
# End to end over the service's TLS WebSocket.
vorn_add_action_test(test-actions-listings SOURCES tests/actions/listings-test.cpp)
target_include_directories(test-actions-discovery PRIVATE ${CMAKE_SOURCE_DIR}/tests/pkcs11)
# The in-process certificate listing, with SoftHSM2 at the configured driver path.
add_test(NAME test-actions-listing-in-process
  COMMAND ${CMAKE_SOURCE_DIR}/tests/pkcs11/in-private-usr-lib $<TARGET_FILE:test-actions-discovery>
          --gtest_filter=*CertificateListingInProcess*)
set_tests_properties(test-actions-listing-in-process PROPERTIES TIMEOUT 180 LABELS "none;actions"
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
vorn_add_action_test(test-actions-signing SOURCES tests/actions/signing-test.cpp)
# The service's log: INFO lines held and written out per request, while it waits, and by a worker left behind.
vorn_add_action_test(test-actions-log-flush SOURCES tests/actions/log-flush-test.cpp)

# Benchmark (not a test): build with -DVORN_BENCH=ON, run on the action bench:
#   tests/support/in-pcsc-bench tests/pkcs11/in-private-usr-lib build-bench/bench-actions
if(VORN_BENCH)
  add_executable(bench-actions bench/actions-bench.cpp)
  target_link_libraries(bench-actions PRIVATE vorn-actions vorn-action-bench vorn-test-support OpenSSL::SSL)
endif()

# The identity card on a reader with a PIN pad (the reader driver of tests/tckk/pinpad-ifd.c).
set(VORN_ACTIONS_PINPAD_KEYS /run/pcscd/vorn-keys-35971)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/actions/reader-pinpad.conf CONTENT
  "FRIENDLYNAME \"Vorn Pinpad\"\nDEVICENAME /dev/null:35971:pinpad:${VORN_ACTIONS_PINPAD_KEYS}:1500\nLIBPATH $<TARGET_FILE:vorn-pinpad-ifd>\nCHANNELID 35971\n")
vorn_add_action_test(test-actions-pinpad SOURCES tests/actions/pinpad-test.cpp
  READER_CONFS ${CMAKE_BINARY_DIR}/actions/reader-pinpad.conf)
target_compile_definitions(test-actions-pinpad PRIVATE VORN_PINPAD_KEYS="${VORN_ACTIONS_PINPAD_KEYS}")
add_dependencies(test-actions-pinpad vorn-pinpad-ifd)
