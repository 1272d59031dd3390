/*
 * Turns one ioctl, with its two untyped pointers, into a request for the engine and writes the
 * answer back through those pointers. The ID decides how each pointer is read, which handle kinds
 * are accepted and which pointers must be given or must be null. Arguments are checked before
 * RunCall, so a refused ioctl sends nothing, and outputs are written only after STATUS_NOERROR.
 * Counted lists are read through small helpers that cope with both packed and naturally aligned
 * structures. IDs not handled in the switch are sorted by range afterwards, and what remains is
 * forwarded only without pointers.
 */
#include "passthru/ioctl.h"

#include <cstring>

#include "passthru/engine.h"
#include "passthru/texts.h"

namespace movra::passthru {

namespace {

// The count is the first four bytes of a list in either layout. It is copied with memcpy because
// the caller's structure may be unaligned.
uint32_t ListCount(const void* list) {
  uint32_t n;
  std::memcpy(&n, list, sizeof n);
  return n;
}

// Overwrites only the count; the list's pointer stays as the caller set it.
void SetListCount(void* list, uint32_t n) { std::memcpy(list, &n, sizeof n); }

// The index counts 4-byte words, not bytes: index 2 reads bytes 8 to 11.
uint32_t Word(const void* p, size_t index = 0) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + index * 4, sizeof v);
  return v;
}

void SetWord(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// A byte-array input: present, and with its bytes when it has any. The size limit is separate
// because SET_POLL_RESPONSE checks its output pointer in between.
int32_t ByteArrayPresent(const void* input) {
  if (input == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingByteArray);
  // An empty array may have a null pointer; only a count above 0 requires one.
  if (ListCount(input) > 0 && ListPointer(input) == nullptr)
    return Refuse(ERR_NULL_PARAMETER, kErrMissingByteArray);
  return STATUS_NOERROR;
}

// Dereferences the list without a check, so ByteArrayPresent must have succeeded first.
int32_t ByteArrayFits(const void* input) {
  if (ListCount(input) > PASSTHRU_MSG_DATA_SIZE)
    return Refuse(ERR_EXCEEDED_LIMIT, kErrByteArrayLimit);
  return STATUS_NOERROR;
}

// One message whose data are the array's bytes (every other field 0).
j2534::Message BytesMessage(const void* input) {
  j2534::Message m;
  const uint32_t n = ListCount(input);
  const auto* bytes = static_cast<const uint8_t*>(ListPointer(input));
  // The guard keeps a null pointer, allowed for an empty array, out of the pointer arithmetic. The
  // bytes are copied, so the message no longer depends on the caller's memory.
  if (n > 0) m.Data.assign(bytes, bytes + n);
  return m;
}

bool InRange(uint32_t id, uint32_t first, uint32_t last) { return id >= first && id <= last; }

}  // namespace

// Finds the pointer after the 4-byte count. With 8-byte pointers it sits at offset 4 in a packed
// structure and at offset 8 in an aligned one. The packed reading is taken only if it points right
// behind the packed structure: for a list at 0x1000 that is 0x100C. Any other value selects offset
// 8. With 4-byte pointers both layouts agree.
const void* ListPointer(const void* list) {
  const auto* base = static_cast<const uint8_t*>(list);
  uintptr_t packed;
  std::memcpy(&packed, base + 4, sizeof packed);
  if (sizeof(void*) == 4 || packed == reinterpret_cast<uintptr_t>(base) + 4 + sizeof(void*))
    return reinterpret_cast<const void*>(packed);
  uintptr_t natural;
  std::memcpy(&natural, base + sizeof(void*), sizeof natural);
  return reinterpret_cast<const void*>(natural);
}

int32_t RunIoctl(uint32_t handle, uint32_t id, void* input, void* output) {
  CallDesc d;
  d.request.Op = j2534::kOpIoctl;
  d.request.Handle = handle;
  d.request.Ioctl = id;
  // The default for IDs that work on either kind; cases that need one kind narrow the mask before
  // RunCall.
  d.handle_kinds = kKindDevice | kKindChannel;
  CallResult r;
  int32_t st;

  switch (id) {
    case GET_CONFIG:
    case SET_CONFIG: {
      d.handle_kinds = kKindChannel;
      if (input == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingConfigList);
      const uint32_t n = ListCount(input);
      auto* array = static_cast<SCONFIG*>(const_cast<void*>(ListPointer(input)));
      if (n > 0 && array == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingConfigArray);
      d.configs = array;
      d.config_count = n;
      // With no entries to send, Object tells the other side whether an array pointer was given, a
      // difference the empty list alone would lose.
      if (n == 0) d.request.Object = array != nullptr ? 1 : 0;
      st = RunCall(d, r);
      if (st == STATUS_NOERROR && id == GET_CONFIG) {
        // GET_CONFIG writes the answers over the caller's own entries and sets the list's count to
        // the number returned. SET_CONFIG leaves the list unchanged.
        for (size_t i = 0; i < r.configs.size(); ++i)
          array[i] = SCONFIG{r.configs[i].Parameter, r.configs[i].Value};
        SetListCount(input, static_cast<uint32_t>(r.configs.size()));
      }
      return st;
    }
    case READ_VBATT:
    case READ_PROG_VOLTAGE:
      // The battery voltage can be read through a device or a channel handle, the programming
      // voltage only through a device.
      if (id == READ_PROG_VOLTAGE) d.handle_kinds = kKindDevice;
      if (output == nullptr)
        return Refuse(ERR_NULL_PARAMETER,
                      id == READ_VBATT ? kErrMissingVbatt : kErrMissingProgVoltage);
      st = RunCall(d, r);
      if (st == STATUS_NOERROR) SetWord(output, r.value);
      return st;
    case FIVE_BAUD_INIT: {
      d.handle_kinds = kKindChannel;
      // The order matters: the size check reads the list that the presence check has just proved
      // non-null. Comparing with 0 works because STATUS_NOERROR is 0.
      if ((st = ByteArrayPresent(input)) != 0 || (st = ByteArrayFits(input)) != 0) return st;
      if (output == nullptr || ListPointer(output) == nullptr)
        return Refuse(ERR_NULL_PARAMETER, kErrMissingFiveBaudOutput);
      // Exactly one address byte goes in, and the output list may announce room for at most two
      // bytes. Its count is sent in Object and later replaced by the number of bytes received.
      if (ListCount(input) != 1 || ListCount(output) > 2)
        return Refuse(ERR_INVALID_IOCTL_VALUE, kErrFiveBaudLength);
      d.request.Messages.push_back(BytesMessage(input));
      d.request.Object = ListCount(output);
      d.output_given = true;
      st = RunCall(d, r);
      if (st == STATUS_NOERROR) {
        const j2534::Message& m = r.messages.front();
        auto* bytes = static_cast<uint8_t*>(const_cast<void*>(ListPointer(output)));
        // An empty vector's data() may be null, which memcpy must not be given even for a length
        // of 0.
        if (!m.Data.empty()) std::memcpy(bytes, m.Data.data(), m.Data.size());
        SetListCount(output, static_cast<uint32_t>(m.Data.size()));
      }
      return st;
    }
    case FAST_INIT: {
      d.handle_kinds = kKindChannel;
      // Both pointers are optional. A missing input sends no message, and a missing output is
      // reported as Object 0 so that no reply message is expected.
      if (input != nullptr) {
        d.messages = static_cast<const PASSTHRU_MSG*>(input);
        d.message_count = 1;
      }
      d.request.Object = output != nullptr ? 1 : 0;
      d.output_given = output != nullptr;
      st = RunCall(d, r);
      // front() is valid only because output_given was set, which makes a successful response
      // carry one message.
      if (st == STATUS_NOERROR && output != nullptr)
        CopyMessage(r.messages.front(), *static_cast<PASSTHRU_MSG*>(output));
      return st;
    }
    case CLEAR_TX_BUFFER:
    case CLEAR_RX_BUFFER:
    case CLEAR_PERIODIC_MSGS:
    case CLEAR_MSG_FILTERS:
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE:
      d.handle_kinds = kKindChannel;
      return RunCall(d, r);
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE:
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE:
      d.handle_kinds = kKindChannel;
      if ((st = ByteArrayPresent(input)) != 0 || (st = ByteArrayFits(input)) != 0) return st;
      d.request.Messages.push_back(BytesMessage(input));
      return RunCall(d, r);
    case SW_CAN_HS:
    case SW_CAN_NS:
      d.handle_kinds = kKindChannel;
      if (input != nullptr || output != nullptr)
        return Refuse(ERR_INVALID_IOCTL_VALUE, kErrSwCanPointers);
      return RunCall(d, r);
    case SET_POLL_RESPONSE:
      d.handle_kinds = kKindChannel;
      // Presence, output pointer, then size: an oversized array passed along with an output
      // pointer gets ERR_INVALID_IOCTL_VALUE, not ERR_EXCEEDED_LIMIT.
      if ((st = ByteArrayPresent(input)) != 0) return st;
      if (output != nullptr) return Refuse(ERR_INVALID_IOCTL_VALUE, kErrPollResponseOutput);
      if ((st = ByteArrayFits(input)) != 0) return st;
      d.request.Messages.push_back(BytesMessage(input));
      return RunCall(d, r);
    case BECOME_MASTER:
      d.handle_kinds = kKindChannel;
      if (input == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingPollId);
      if (output != nullptr) return Refuse(ERR_INVALID_IOCTL_VALUE, kErrBecomeMasterOutput);
      // Only a single byte is read from the input, so the caller may pass the address of a
      // one-byte variable.
      d.request.Flags = *static_cast<const uint8_t*>(input);
      return RunCall(d, r);
    case DICE_IOCTL_LED_CONTROL:
      if (input == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingDiceLed);
      if (output != nullptr) return Refuse(ERR_INVALID_IOCTL_VALUE, kErrDiceLedOutput);
      // The input must hold three consecutive 32-bit words, 12 bytes in all; Flags, Protocol and
      // Rate merely carry them.
      d.request.Flags = Word(input, 0);
      d.request.Protocol = Word(input, 1);
      d.request.Rate = Word(input, 2);
      return RunCall(d, r);
    case DICE_IOCTL_TEXT_QUERY_1:
    case DICE_IOCTL_TEXT_QUERY_2:
      if (output == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingDiceText);
      if (input != nullptr) return Refuse(ERR_INVALID_IOCTL_VALUE, kErrDiceQueryInput);
      d.output_given = true;
      st = RunCall(d, r);
      // The copy has a fixed length, so the caller's buffer must hold DICE_IOCTL_TEXT_SIZE bytes
      // however short the text is.
      if (st == STATUS_NOERROR)
        std::memcpy(output, r.messages.front().Data.data(), DICE_IOCTL_TEXT_SIZE);
      return st;
    case DICE_IOCTL_CLEAR_LOG:
      if (input != nullptr || output != nullptr)
        return Refuse(ERR_INVALID_IOCTL_VALUE, kErrDiceClearLog);
      return RunCall(d, r);
    case DICE_IOCTL_CONTROL_1:
    case DICE_IOCTL_CONTROL_2:
      if (input == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingDiceActivation);
      if (output != nullptr) return Refuse(ERR_INVALID_IOCTL_VALUE, kErrDiceControlOutput);
      d.request.Flags = Word(input);
      return RunCall(d, r);
    case DICE_IOCTL_XON_XOFF_FILTER:
      if (input == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingDiceXonXoff);
      if (output != nullptr) return Refuse(ERR_INVALID_IOCTL_VALUE, kErrDiceXonXoffOutput);
      // The input is read as six consecutive PASSTHRU_MSG structures, so it must point to a full
      // array of that length.
      d.messages = static_cast<const PASSTHRU_MSG*>(input);
      d.message_count = 6;
      return RunCall(d, r);
    default:
      break;
  }
  // These IDs form ranges, which case labels cannot express in standard C++, hence the tests after
  // the switch. This group takes no input and returns one word.
  if (InRange(id, DICE_IOCTL_TEST_FIRST, DICE_IOCTL_TEST_LAST) || id == DICE_IOCTL_TEST_8) {
    if (input != nullptr) return Refuse(ERR_INVALID_IOCTL_VALUE, kErrDiceTestInput);
    if (output == nullptr) return Refuse(ERR_NULL_PARAMETER, kErrMissingDiceTest);
    st = RunCall(d, r);
    if (st == STATUS_NOERROR) SetWord(output, r.value);
    return st;
  }
  if (InRange(id, DICE_IOCTL_ARG_TEST_FIRST, DICE_IOCTL_ARG_TEST_LAST)) {
    if (input == nullptr || output == nullptr)
      return Refuse(ERR_NULL_PARAMETER, kErrMissingDiceTest);
    // Same as the group above, but with one input word, sent in Flags.
    d.request.Flags = Word(input);
    st = RunCall(d, r);
    if (st == STATUS_NOERROR) SetWord(output, r.value);
    return st;
  }
  // An unknown ID gives no clue how its pointers should be read, so it is refused if either is
  // set. Without pointers it is sent on, and the status comes from the call.
  if (input != nullptr || output != nullptr) return Refuse(ERR_INVALID_IOCTL_ID, kErrUnknownIoctl);
  return RunCall(d, r);
}

}  // namespace movra::passthru
