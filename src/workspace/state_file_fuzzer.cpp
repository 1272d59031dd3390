// The state file's readers on arbitrary text: the YAML form, the older JSON form, and the
// removal of the clear-text password from the older form.
//
// Whatever a reader accepts must survive the program's own write: the YAML written for it reads
// back to the same record (compared as written, so that a NaN compares equal), also for a
// record migrated from the older form. The older text without its password reads as before,
// but for the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace/state_file.h"

namespace {

using movra::workspace::SavedWorkspace;

SavedWorkspace Prefilled() {
  SavedWorkspace w;
  w.settings.serverAddress = "control.example:443";
  w.settings.theme = "light";
  w.lastShare.maxConnections = 4;
  return w;
}

// The YAML written for w reads back to what was written.
void CheckRewrite(const SavedWorkspace& w) {
  const std::string text = movra::workspace::EncodeStateYAML(w);
  auto back = movra::workspace::DecodeStateYAML(text, SavedWorkspace{});
  if (!back) std::abort();  // the program could not read its own file
  if (movra::workspace::EncodeStateYAML(*back) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto state = movra::workspace::DecodeStateYAML(text, Prefilled())) CheckRewrite(*state);

  auto older = movra::workspace::DecodeOlderJSON(text, Prefilled());
  if (older) CheckRewrite(*older);
  auto stripped = movra::workspace::OlderJSONWithoutPassword(text);
  if (stripped && *stripped && older) {
    auto again = movra::workspace::DecodeOlderJSON(**stripped, Prefilled());
    if (!again) std::abort();
    SavedWorkspace want = *older;
    want.lastShare.password = Prefilled().lastShare.password;
    if (movra::workspace::EncodeStateYAML(*again) != movra::workspace::EncodeStateYAML(want) ||
        again->lastShare.password != want.lastShare.password ||
        again->settings.serverAddress != want.settings.serverAddress)
      std::abort();
  }
  return 0;
}
