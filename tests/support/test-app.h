#pragma once
#include <string>

// Every test program runs with one QCoreApplication, made by the test main before the tests start.
namespace vorn::test {
// The card configuration the service carries as a resource.
std::string shippedCardConfiguration();
}  // namespace vorn::test
