/*
 * Gives each backend a fixed word from a string literal, so the returned view never dangles.
 */
#include "link/device_list.h"

namespace gyrovane::link {

std::string_view BackendName(Backend b) {
  switch (b) {
    case Backend::Auto:
      return "auto";
    case Backend::D2xx:
      return "d2xx";
    case Backend::Serial:
      return "serial";
    case Backend::Simulated:
      return "simulated";
  }
  // Only a value cast from outside the enumeration gets here.
  return "unknown";
}

}  // namespace gyrovane::link
