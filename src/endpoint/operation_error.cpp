/*
 * Builds coded errors whose sentence is both a field of the OperationError and the error's own
 * text.
 */
#include "core/error.h"
#include "endpoint/adapter.h"

namespace movra::endpoint {

core::Error NewError(std::string_view code, std::string_view message) {
  return core::Error::Make(OperationError{std::string(code), std::string(message)},
                           std::string(message));
}

}  // namespace movra::endpoint
