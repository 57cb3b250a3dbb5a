#include "com/automation.h"

#include <exception>
#include <new>
#include <string>

#include "com/com_ptr.h"
#include "control/gyrovane.h"

namespace gyrovane::com {

namespace {

constexpr wchar_t kErrorSource[] = L"GyrovaneLib.Gyrovane";

std::wstring Widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  out.pop_back();  // the terminator MultiByteToWideChar counted
  return out;
}

void SetError(REFIID iid, const char* description) noexcept {
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.put()))) return;
  const std::wstring text = Widen(description);
  create->SetGUID(iid);
  create->SetSource(const_cast<LPOLESTR>(kErrorSource));
  create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
  if (auto info = create.as<IErrorInfo>(IID_IErrorInfo)) SetErrorInfo(0, info.get());
}

}  // namespace

HRESULT CurrentExceptionToHresult(REFIID iid) noexcept {
  try {
    throw;
  } catch (const AutomationError& e) {
    // The automation runtime's own numbers (5, 6) under the control facility, which is how
    // script and VB hosts recognise them: Err.Number is the number, Err.Description the text.
    SetError(iid, e.what());
    return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, e.number());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    SetError(iid, e.what());
    return E_FAIL;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace gyrovane::com
