// The driver: one scenario as real processes with a deadline, then the
// checker's verdict on what they left.
#ifndef VORN_TORTURE_DRIVER_H
#define VORN_TORTURE_DRIVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "dimensions.h"

namespace torture {

struct verdict {
  std::vector<std::string> broken;  // one line per broken promise
  std::string folder;               // kept when asked and something broke
};

// self: this program, started again as the host. keep: leave the scratch
// folder of a failed scenario for reading.
verdict run_scenario(const std::string &self, const scenario &s, bool keep);

}  // namespace torture

#endif  // VORN_TORTURE_DRIVER_H
