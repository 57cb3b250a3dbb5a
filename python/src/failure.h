// A failure the package raises in Python as one of the gyrovane.SensorError classes: the class's
// name, the error number when there is one, and the command-line host's words for it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace gyrovane::python {

class Failure : public std::runtime_error {
 public:
  Failure(std::string error_class, const std::string& words,
          std::optional<int> number = std::nullopt)
      : std::runtime_error(words), error_class_(std::move(error_class)), number_(number) {}
  const std::string& error_class() const { return error_class_; }
  std::optional<int> number() const { return number_; }

 private:
  std::string error_class_;
  std::optional<int> number_;
};

// The classes of gyrovane/_errors.py that the extension raises.
namespace errors {
inline constexpr char kNotFound[] = "SensorNotFoundError";
inline constexpr char kOpen[] = "SensorOpenError";
inline constexpr char kTimeout[] = "SensorTimeoutError";
inline constexpr char kLost[] = "SensorLostError";
inline constexpr char kOverflow[] = "SensorOverflowError";
inline constexpr char kCommand[] = "SensorCommandError";
inline constexpr char kClosed[] = "SensorClosedError";
}  // namespace errors

}  // namespace gyrovane::python
