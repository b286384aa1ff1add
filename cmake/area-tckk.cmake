# Identity cards (TCKK): command set, reader listing with PIN pads, card operations.
# Unit tests against the PC/SC stand-in (the test program defines the PC/SC functions itself).
vorn_add_test(test-tckk-standin LAYER vorn-smartcard LABELS tckk SOURCES tests/tckk/tckk-standin-test.cpp tests/pcsc/pcsc-standin.cpp)
target_include_directories(test-tckk-standin PRIVATE ${CMAKE_SOURCE_DIR}/tests/pcsc)
if(NOT VORN_FUZZ)

  # A reader driver of our own for the bench's pcscd: PIN pad readers and readers beyond the virtual
  # reader's two. pcscd loads it, so it carries no sanitizer runtime.
  add_library(vorn-pinpad-ifd MODULE tests/tckk/pinpad-ifd.c)
  target_include_directories(vorn-pinpad-ifd PRIVATE /usr/include/PCSC)
  target_link_libraries(vorn-pinpad-ifd PRIVATE Threads::Threads)
  set_property(TARGET vorn-pinpad-ifd PROPERTY COMPILE_OPTIONS "")
  set_property(TARGET vorn-pinpad-ifd PROPERTY LINK_OPTIONS "")

  set(VORN_PINPAD_KEYS /run/pcscd/vorn-keys-35971)
  set(VORN_TCKK_CONFS ${CMAKE_BINARY_DIR}/tckk/reader-pinpad.conf:${CMAKE_BINARY_DIR}/tckk/reader-plain.conf)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tckk/reader-pinpad.conf CONTENT
    "FRIENDLYNAME \"Vorn Pinpad\"\nDEVICENAME /dev/null:35971:pinpad:${VORN_PINPAD_KEYS}:1500\nLIBPATH $<TARGET_FILE:vorn-pinpad-ifd>\nCHANNELID 35971\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tckk/reader-plain.conf CONTENT
    "FRIENDLYNAME \"Vorn Reader\"\nDEVICENAME /dev/null:35972:plain\nLIBPATH $<TARGET_FILE:vorn-pinpad-ifd>\nCHANNELID 35972\n")

  # Against pcscd with the virtual reader, the driver above and the card emulator.
  vorn_add_test(test-tckk-bench LAYER vorn-smartcard BENCH pcsc TIMEOUT 300 DEPENDS vorn-pinpad-ifd LABELS tckk
    SOURCES tests/tckk/tckk-bench-test.cpp tests/tckk/tckk-card.cpp tests/pcsc/akis-card.cpp tests/pcsc/pcsc-bench.cpp)
  target_include_directories(test-tckk-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/pcsc)
  target_compile_definitions(test-tckk-bench PRIVATE VORN_PINPAD_KEYS="${VORN_PINPAD_KEYS}")
  set_property(TEST test-tckk-bench APPEND PROPERTY ENVIRONMENT "PCSC_BENCH_READER_CONFS=${VORN_TCKK_CONFS}")
endif()
