/*
 * Ties link names to numbered slots and chooses which session slot to open. TAPRegistrations keeps
 * the links whose names belong to a slot and records whether each is marked as managed.
 * OpenSessionSlot works from that list, preferring an existing marked link to a new one, and
 * leaves the opening and making to its two callbacks.
 */
#include "netadapter/tap_slots.h"

#include "netadapter/netadapter.h"

#include <array>

#include <fmt/format.h>

namespace movra::netadapter {

const core::Error& ErrTAPBusy() {
  static const core::Error& err = core::Lasting(endpoint::NewError(kCodeTAPBusy, kMsgTAPBusy));
  return err;
}

// Session numbers trail the slot by one: slot 2 is "Movra-01". A slot past kSessionSlots gives an
// empty string.
std::string SlotName(uint32_t slot) {
  if (slot == 0) return "Movra-TAP";
  if (slot == 1) return "Movra";
  if (slot <= kSessionSlots) return fmt::format("Movra-{:02d}", slot - 1);
  return {};
}

std::optional<uint32_t> SlotOfName(std::string_view name) {
  for (uint32_t slot = 0; slot <= kSessionSlots; ++slot)
    if (SlotName(slot) == name) return slot;
  return std::nullopt;
}

std::vector<TAPRegistration> TAPRegistrations(const std::vector<LinkRow>& links) {
  std::vector<TAPRegistration> out;
  for (const auto& link : links) {
    auto slot = SlotOfName(link.Name);
    if (!slot) continue;
    out.push_back({link, *slot, IsManagedTAP(link)});
  }
  return out;
}

DeviceResult OpenSessionSlot(const core::Context& ctx,
                             const std::vector<TAPRegistration>& registrations,
                             const OpenExistingFunc& open_existing, const CreateFunc& create) {
  // Index 0 stays unused, so slot numbers index directly. The pointers refer into registrations.
  std::array<const TAPRegistration*, kSessionSlots + 1> places{};
  std::array<bool, kSessionSlots + 1> foreign{};
  for (const auto& reg : registrations) {
    if (reg.slot < 1 || reg.slot > kSessionSlots) continue;
    if (reg.marked)
      places[reg.slot] = &reg;
    else
      foreign[reg.slot] = true;
  }
  std::optional<core::Error> failure;
  std::optional<uint32_t> free_slot;
  for (uint32_t slot = 1; slot <= kSessionSlots; ++slot) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    if (places[slot] != nullptr) {
      auto device = open_existing(*places[slot]);
      if (device) return device;
      // A busy link is passed over silently; the first other error is kept, but returned only if
      // no later link opens and no slot is free.
      if (!device.error().Is(ErrTAPBusy()) && !failure) failure = device.error();
    } else if (foreign[slot]) {
      if (!failure)
        failure = endpoint::NewError(endpoint::kCodeAdapterUnavailable, kMsgTAPSlotTaken);
    } else if (!free_slot) {
      free_slot = slot;
    }
  }
  // Creation waits for the whole scan: with slot 1 free and slot 3 marked, slot 3 is tried first.
  if (free_slot) return create(*free_slot);
  if (failure) return core::Fail(*failure);
  return core::Fail(endpoint::NewError(kCodeTAPPoolExhausted, kMsgTAPPoolExhausted));
}

core::Result<platform::NamedMutex> LockTAPSetup(const core::Context& ctx,
                                                const platform::NamedMutexOptions& options) {
  auto lock = platform::NamedMutex::Lock(ctx, kTAPSetupMutex, options);
  if (lock) return lock;
  // A done context is its own error, never wrapped.
  if (auto err = ctx.Err()) return core::Fail(*err);
  return core::Fail(OSError("创建 TAP 管理互斥锁", lock.error()));
}

}  // namespace movra::netadapter
