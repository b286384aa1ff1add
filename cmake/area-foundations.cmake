# Foundations: DER as hexadecimal text, the decimal big integer and the certificate model.
vorn_add_test(test-big-integer SOURCES tests/foundations/big-integer-test.cpp)
vorn_add_test(test-asn1 SOURCES tests/foundations/asn1-test.cpp)
vorn_add_test(test-certificate SOURCES tests/foundations/certificate-test.cpp)
