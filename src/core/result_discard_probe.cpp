// Compiled only by the core_result_nodiscard test: each DROP case drops a Result, which must not
// compile under -Werror; with no DROP the same calls, ignored on purpose, must.
#include <functional>

#include "core/error.h"

namespace movra::core {

Status Step();
Result<int> Count();

void Caller(const std::function<Status()>& hook) {
#if DROP == 1
  Step();
#elif DROP == 2
  Count();
#elif DROP == 3
  hook();
#else
  (void)Step();
  (void)Count();
  (void)hook();
#endif
}

}  // namespace movra::core
