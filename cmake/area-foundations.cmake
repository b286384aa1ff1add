# Foundations: DER as hexadecimal text, the decimal big integer and the certificate model.
vorn_add_test(test-big-integer SOURCES tests/foundations/big-integer-test.cpp tests/foundations/big-integer-python-test.cpp)
vorn_add_test(test-asn1 SOURCES tests/foundations/asn1-test.cpp)
vorn_add_test(test-certificate SOURCES tests/foundations/certificate-test.cpp)
vorn_add_test(test-der-openssl SOURCES tests/foundations/der-openssl-test.cpp)
vorn_add_test(test-certificate-openssl SOURCES tests/foundations/certificate-openssl-test.cpp)

# The time texts and expiry verdicts again under time zones far from UTC (UTC+14 and UTC-9).
foreach(zone Pacific/Kiritimati America/Anchorage)
  string(REGEX REPLACE "[^A-Za-z]" "-" zone_name ${zone})
  foreach(program test-asn1 test-certificate test-certificate-openssl)
    add_test(NAME ${program}-tz-${zone_name} COMMAND $<TARGET_FILE:${program}>)
    set_tests_properties(${program}-tz-${zone_name} PROPERTIES TIMEOUT 180 LABELS "none;timezone"
      ENVIRONMENT "TZ=${zone};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endforeach()

vorn_add_fuzzer(fuzz-asn1-parser SOURCES tests/foundations/fuzz-asn1-parser.cpp)
vorn_add_fuzzer(fuzz-certificate SOURCES tests/foundations/fuzz-certificate.cpp)

# Benchmarks (not part of the tests): build with -DVORN_BENCH=ON, run build-dir/bench-foundations.
if(VORN_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(bench-foundations bench/foundations-bench.cpp)
  target_link_libraries(bench-foundations PRIVATE vorn-foundations benchmark::benchmark)
  set_target_properties(bench-foundations PROPERTIES AUTOMOC OFF)
endif()
