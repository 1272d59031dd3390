// Connections to other PCs' shares and the saved connections against the test control server.
#include <gtest/gtest.h>

#include "workspace/account_fixture_for_test.h"

namespace movra::workspace {
namespace {}  // namespace
}  // namespace movra::workspace
