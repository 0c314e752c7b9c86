// Faults that used to lose a player's settings or protected files, or report a skipped step as
// done: each as the run meets it on an emulated player.
#include "foundation/QvResult.h"
#include "test_scenarios_support.h"

namespace {

using namespace scenario;

}  // namespace
