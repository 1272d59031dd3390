/*
 * Copies at most 15 bytes into a NUL-terminated string for pthread_setname_np, ignoring its
 * result.
 */
#include "core/thread_name.h"

#include <pthread.h>

#include <string>

namespace movra::core {

void NameThread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace movra::core
