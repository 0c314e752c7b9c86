// The update run against emulated players in the simulated computer.
#include "test_scenarios_support.h"
