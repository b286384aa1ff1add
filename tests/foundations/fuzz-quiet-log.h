#pragma once
// Fuzz targets run millions of inputs: the log is switched off once, before the first.
#include <easylogging++.h>

namespace vorn::test {
inline void silenceLogOnce() {
  static const bool silenced = [] {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(conf);
    return true;
  }();
  (void)silenced;
}
}  // namespace vorn::test
