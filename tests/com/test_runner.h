// A small test runner for the Windows test programs (GoogleTest needs a threading model that
// MinGW's win32 runtime lacks). Cases register themselves; CHECK records a failure and goes
// on, REQUIRE ends the case. The program prints PASS or FAIL per case and exits nonzero when
// any case failed.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace gyrovane::comtest {

// Thrown by REQUIRE and REQUIRE_OK after they have reported. It carries no data because main's
// handler for it has nothing left to print.
struct CaseAborted {};

using CaseFn = void (*)();
struct Case {
  // Both pointers are stored without copying the text. TEST_CASE passes string literals, which
  // last as long as the program; other callers of Register must guarantee the same.
  const char* suite;
  const char* name;
  CaseFn fn;
};

std::vector<Case>& Registry();

// TEST_CASE defines a static object of this type, so its constructor adds the case during static
// initialization. Within one source file cases run in the order they are written; between files
// the order is unspecified.
struct Register {
  Register(const char* suite, const char* name, CaseFn fn) {
    Registry().push_back({suite, name, fn});
  }
};

// Marks the running case as failed and returns, so ending the case is left to the caller.
void ReportFailure(const char* file, int line, const std::string& what);

// Names the row of a table of cases in every failure reported while it lives.
class CaseNote {
 public:
  // The destructor removes the newest note whichever object pushed it, so notes must end in
  // reverse order of creation, as local variables do. Copying is deleted because a copy would pop
  // a second time for one push.
  explicit CaseNote(std::string note);
  ~CaseNote();
  CaseNote(const CaseNote&) = delete;
  CaseNote& operator=(const CaseNote&) = delete;
};

// Characters outside 0x20 to 0x7E become '?', one for each code unit, so a line break or an
// accented letter can't disturb the console line. A surrogate pair gives two.
std::string Narrow(std::wstring_view w);
std::string Narrow(std::u16string_view w);

// The order of the branches matters: bool is also an integral type and would otherwise print as a
// number. An unsupported type gives "(value)", so CHECK_EQ still compiles for types that have only
// ==.
template <typename T>
std::string ToText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 4 && std::is_signed_v<T>) {
      // HRESULTs and colours read best in hexadecimal as well.
      std::ostringstream s;
      // The cast to unsigned shows the 32-bit pattern: -1 gives "-1 (0xffffffff)".
      s << v << " (0x" << std::hex << static_cast<std::uint32_t>(v) << ")";
      return s.str();
    } else {
      return std::to_string(v);
    }
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    // A char pointer must not be null here, since string_view reads up to the terminator.
    return "\"" + std::string(std::string_view(v)) + "\"";
  } else if constexpr (std::is_convertible_v<T, std::wstring_view>) {
    return "L\"" + Narrow(std::wstring_view(v)) + "\"";
  } else if constexpr (std::is_convertible_v<T, std::u16string_view>) {
    return "u\"" + Narrow(std::u16string_view(v)) + "\"";
  } else {
    return "(value)";
  }
}

// For CHECK_EQ(n, 3) with an int n of 2 the text is "CHECK_EQ(n, 3): 2 (0x2) != 3 (0x3)".
template <typename A, typename B>
std::string DescribeEq(const char* a_text, const char* b_text, const A& a, const B& b) {
  return std::string("CHECK_EQ(") + a_text + ", " + b_text + "): " + ToText(a) + " != " + ToText(b);
}

}  // namespace gyrovane::comtest

// The second macro level lets the arguments expand before ## joins them.
#define GV_CONCAT2(a, b) a##b
#define GV_CONCAT(a, b) GV_CONCAT2(a, b)

// TEST_CASE(Foo, Bar) declares Foo_Bar, defines register_Foo_Bar with its address, then opens the
// definition that the braces after the macro complete. The declaration must come first because the
// registration object names the function. Repeating a pair in one file is a compile error.
#define TEST_CASE(suite, name)                                                                \
  static void GV_CONCAT(suite##_, name)();                                                    \
  static ::gyrovane::comtest::Register GV_CONCAT(register_##suite##_, name)(#suite, #name,    \
                                                                            &suite##_##name); \
  static void GV_CONCAT(suite##_, name)()

// The do/while wrapper makes the macro one statement, so it works in an unbraced if with an else.
#define CHECK(cond)                                                                          \
  do {                                                                                       \
    if (!(cond)) ::gyrovane::comtest::ReportFailure(__FILE__, __LINE__, "CHECK(" #cond ")"); \
  } while (0)

// Throwing unwinds the case, which also removes its live CaseNotes. The exception has to reach
// main, so don't use this in a destructor or a noexcept function, where it would end the program.
#define REQUIRE(cond)                                                               \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      ::gyrovane::comtest::ReportFailure(__FILE__, __LINE__, "REQUIRE(" #cond ")"); \
      throw ::gyrovane::comtest::CaseAborted{};                                     \
    }                                                                               \
  } while (0)

// Binding to references evaluates each argument once, though it is both compared and printed. The
// operands' own == decides, so two raw C strings compare by address; make one side a std::string
// to compare text.
#define CHECK_EQ(a, b)                                                                         \
  do {                                                                                         \
    const auto& gv_a = (a);                                                                    \
    const auto& gv_b = (b);                                                                    \
    if (!(gv_a == gv_b)) {                                                                     \
      ::gyrovane::comtest::ReportFailure(__FILE__, __LINE__,                                   \
                                         ::gyrovane::comtest::DescribeEq(#a, #b, gv_a, gv_b)); \
    }                                                                                          \
  } while (0)

// A failed HRESULT ends the case: what follows depends on the call.
#define REQUIRE_OK(expr)                                                                           \
  do {                                                                                             \
    const HRESULT gv_hr = (expr);                                                                  \
    if (FAILED(gv_hr)) {                                                                           \
      ::gyrovane::comtest::ReportFailure(                                                          \
          __FILE__, __LINE__,                                                                      \
          std::string(#expr " failed: ") + ::gyrovane::comtest::ToText(static_cast<long>(gv_hr))); \
      throw ::gyrovane::comtest::CaseAborted{};                                                    \
    }                                                                                              \
  } while (0)
