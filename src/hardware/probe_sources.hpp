#pragma once
// Where the hardware probes get their facts: the runner of the probe tools and the Linux files. The
// product's are the real ones (a default-constructed value); tests give recorded outputs and files of
// their own.

#include "platform/process.hpp"
#include "platform/system_info.hpp"

namespace hardware {

struct ProbeSources {
  platform::process::Runner runner = platform::process::run;
  platform::system_info::Sources files;
};

}  // namespace hardware
