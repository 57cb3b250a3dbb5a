/*
 * Gives each failure kind the fixed word that remote::FailureKindOf compares against, so both
 * directions share one spelling.
 */
#include "sensor/failure.h"

namespace gyrovane::sensor {

std::string_view FailureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::NotFound:
      return "not_found";
    case FailureKind::Ambiguous:
      return "ambiguous";
    case FailureKind::BadRequest:
      return "bad_request";
    case FailureKind::Open:
      return "open";
    case FailureKind::Timeout:
      return "timeout";
    case FailureKind::Command:
      return "command";
    case FailureKind::Lost:
      return "lost";
    case FailureKind::Overflow:
      return "overflow";
    case FailureKind::Closed:
      return "closed";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown";
}

}  // namespace gyrovane::sensor
