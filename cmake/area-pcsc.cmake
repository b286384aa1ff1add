# PC/SC access: reader walk, APDU exchange, discovery, AKIS cards.
# Unit tests against a PC/SC stand-in (the test program defines the PC/SC functions itself).
vorn_add_test(test-pcsc-standin LAYER vorn-smartcard SOURCES tests/pcsc/pcsc-standin-test.cpp tests/pcsc/pcsc-standin.cpp)
# Against pcscd with the virtual reader and the card emulator, inside the PC/SC bench.
vorn_add_test(test-pcsc-bench LAYER vorn-smartcard BENCH pcsc TIMEOUT 300
  SOURCES tests/pcsc/pcsc-bench-test.cpp tests/pcsc/akis-card.cpp tests/pcsc/pcsc-bench.cpp)
vorn_add_fuzzer(fuzz-pkcs15-directory LAYER vorn-smartcard SOURCES tests/pcsc/fuzz-pkcs15-directory.cpp tests/pcsc/pcsc-standin.cpp)
