// Names the calling thread so that a profile or `top -H` shows what each task is.
#pragma once

#include <string_view>

namespace movra::core {

// Sets the calling thread's name; the kernel keeps at most 15 bytes, so longer names are cut.
void NameThread(std::string_view name);

}  // namespace movra::core
