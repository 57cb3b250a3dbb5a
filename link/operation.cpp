/*
 * Turns a port operation into its fixed capture word, a string literal that outlives any caller.
 */
#include "link/link.h"

namespace gyrovane::link {

std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::Open:
      return "OpenEx";
    case Operation::Purge:
      return "Purge";
    case Operation::SetBaudRate:
      // Existing captures hold this word, so it must stay even if the enumerator is renamed.
      return "SetDivisor";
    case Operation::SetFraming:
      return "SetDataCharacteristics";
    case Operation::SetFlowControl:
      return "SetFlowControl";
    case Operation::SetTimeouts:
      return "SetTimeouts";
    case Operation::SetRts:
      return "SetRts";
    case Operation::Write:
      return "Write";
    case Operation::BytesQueued:
      return "GetQueueStatus";
    case Operation::Read:
      return "Read";
    case Operation::Close:
      return "Close";
  }
  // The enumerators run from 0 to 10, so a cast 11 lands here.
  return "unknown";
}

}  // namespace gyrovane::link
