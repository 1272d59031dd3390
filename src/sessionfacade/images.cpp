/*
 * Forwards each request for an image to its embedded accessor, returning a view without copying
 * bytes.
 */
#include "sessionfacade/images.h"

#include "sessionfacade/embedded_images.h"

namespace movra::sessionfacade {

std::span<const uint8_t> PassThruLibraryImage() { return embedded::J2534X64MovraSo(); }

std::span<const uint8_t> X86HostImage() { return embedded::J2534X86MovraJ2534HostX86(); }

}  // namespace movra::sessionfacade
