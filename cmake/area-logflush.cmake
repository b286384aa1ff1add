# The service's log: INFO lines held and written out per request, while it waits, and by a worker left behind.
vorn_add_action_test(test-actions-log-flush SOURCES tests/actions/log-flush-test.cpp)
