// A failure shown to the user in a message box, for the start-up and the helper modes, which have
// no window of their own: the program is started from a desktop, where standard error is seen by
// no one.
#pragma once

#include <string_view>

namespace movra::desktop {

inline constexpr std::string_view kMessageBoxCaption = "Movra";

// Shows `text` in a modal message box with the caption "Movra", an error icon and an OK button,
// and returns once the user closed it: true. False at once when no display opens (the caller's
// standard error is then all there is). Initialises GTK on the calling thread, which must be the
// only one that uses GTK in this process.
bool ShowMessageBox(std::string_view text);

}  // namespace movra::desktop
