#pragma once
#include <functional>
#include <string>

// Every test program runs with one QCoreApplication, made by the test main before the tests start.
namespace vorn::test {
// The card configuration the service carries as a resource.
std::string shippedCardConfiguration();
// Runs the event loop for about ms milliseconds.
void spin(int ms);
// Runs the event loop until done() holds (true) or ms milliseconds have passed (false).
bool spinUntil(const std::function<bool()>& done, int ms);
}  // namespace vorn::test
