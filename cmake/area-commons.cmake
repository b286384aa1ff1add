# Conversions, executor and card configuration.
vorn_add_test(test-commons SOURCES tests/commons/conversions-test.cpp tests/commons/executor-test.cpp)
vorn_add_test(test-card-configuration LAYER vorn-smartcard SOURCES tests/commons/card-configuration-test.cpp)
