// What a container needs to site, show and in-place activate the control: IOleObject,
// IOleInPlaceObject, IOleInPlaceActiveObject, IOleControl and IViewObject2. The control has no
// user interface beyond its face, so most of these only keep the protocol's bookkeeping.
#include "com/automation.h"
#include "com/control.h"
#include "com/module.h"

namespace gyrovane::com {

// --- IOleObject --------------------------------------------------------------------------------

HRESULT Control::SetClientSite(IOleClientSite* site) {
  // Deactivation needs the old site's in-place interface and the frame pointers, so it comes
  // before the client site is dropped.
  if (site == nullptr && inplace_site_) InPlaceDeactivate();
  client_site_ = ComPtr<IOleClientSite>(site);
  return S_OK;
}

HRESULT Control::GetClientSite(IOleClientSite** site) {
  if (site == nullptr) return E_POINTER;
  *site = ComPtr<IOleClientSite>(client_site_).detach();
  return S_OK;
}

HRESULT Control::SetHostNames(LPCOLESTR, LPCOLESTR) {
  return S_OK;
}

HRESULT Control::Close(DWORD save_option) {
  InPlaceDeactivate();
  // OLECLOSE_PROMPTSAVE is handled like OLECLOSE_SAVEIFDIRTY, with no question to the user;
  // OLECLOSE_NOSAVE skips the save. SaveObject asks the container to save, which leads back into
  // one of the Save methods.
  if (dirty_ && client_site_ &&
      (save_option == OLECLOSE_SAVEIFDIRTY || save_option == OLECLOSE_PROMPTSAVE)) {
    client_site_->SaveObject();
  }
  if (ole_advise_) ole_advise_->SendOnClose();
  return S_OK;
}

HRESULT Control::SetMoniker(DWORD, IMoniker*) {
  return E_NOTIMPL;
}

HRESULT Control::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
  // COM callers expect an out pointer to be null after a failure, so it is cleared even though
  // nothing is implemented.
  if (moniker != nullptr) *moniker = nullptr;
  return E_NOTIMPL;
}

HRESULT Control::InitFromData(IDataObject*, BOOL, DWORD) {
  return E_NOTIMPL;
}

HRESULT Control::GetClipboardData(DWORD, IDataObject** data) {
  if (data != nullptr) *data = nullptr;
  return E_NOTIMPL;
}

HRESULT Control::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND, LPCRECT) {
  // A site passed with the verb is only a fallback; one already set through SetClientSite stays.
  if (site != nullptr && !client_site_) client_site_ = ComPtr<IOleClientSite>(site);
  switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_UIACTIVATE:
      return ActivateInPlace(true);
    case OLEIVERB_INPLACEACTIVATE:
      return ActivateInPlace(false);
    case OLEIVERB_HIDE:
      // Hiding gives up the UI-active state but keeps the window and the in-place site, so a later
      // show verb only has to make the window visible again.
      UIDeactivate();
      if (face_window_ != nullptr) ShowWindow(face_window_, SW_HIDE);
      return S_OK;
    default:
      // Negative verbs are the ones OLE predefines, and an unhandled one is refused with an error.
      // An unknown positive verb, such as 7, gets OLEOBJ_S_INVALIDVERB, which is a success code.
      return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
  }
}

HRESULT Control::EnumVerbs(IEnumOLEVERB** e) {
  if (e != nullptr) *e = nullptr;
  // Tells the caller to take the verbs from the class's registry entry instead.
  return OLE_S_USEREG;
}

HRESULT Control::Update() {
  return S_OK;
}
HRESULT Control::IsUpToDate() {
  return S_OK;
}

HRESULT Control::GetUserClassID(CLSID* clsid) {
  return GetClassID(clsid);
}

HRESULT Control::GetUserType(DWORD, LPOLESTR* type) {
  if (type != nullptr) *type = nullptr;
  return OLE_S_USEREG;
}

HRESULT Control::SetExtent(DWORD aspect, SIZEL* size) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (size == nullptr) return E_POINTER;
  // Only recorded for GetExtent. The face window is moved and sized by SetObjectRects.
  extent_ = *size;
  return S_OK;
}

HRESULT Control::GetExtent(DWORD aspect, SIZEL* size) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (size == nullptr) return E_POINTER;
  *size = extent_;
  return S_OK;
}

HRESULT Control::Advise(IAdviseSink* sink, DWORD* cookie) {
  if (!ole_advise_) {
    const HRESULT hr = CreateOleAdviseHolder(ole_advise_.put());
    if (FAILED(hr)) return hr;
  }
  return ole_advise_->Advise(sink, cookie);
}

HRESULT Control::Unadvise(DWORD cookie) {
  return ole_advise_ ? ole_advise_->Unadvise(cookie) : OLE_E_NOCONNECTION;
}

HRESULT Control::EnumAdvise(IEnumSTATDATA** e) {
  if (e == nullptr) return E_POINTER;
  *e = nullptr;
  return ole_advise_ ? ole_advise_->EnumAdvise(e) : S_OK;
}

HRESULT Control::GetMiscStatus(DWORD aspect, DWORD* status) {
  if (status == nullptr) return E_POINTER;
  *status = aspect == DVASPECT_CONTENT ? kMiscStatus : 0;
  return S_OK;
}

HRESULT Control::SetColorScheme(LOGPALETTE*) {
  return E_NOTIMPL;
}

// --- In-place activation -----------------------------------------------------------------------

HRESULT Control::ActivateInPlace(bool ui_activate) {
  if (!client_site_) return E_UNEXPECTED;
  if (!inplace_site_) {
    auto site = client_site_.as<IOleInPlaceSite>(IID_IOleInPlaceSite);
    if (!site) return E_NOINTERFACE;
    // A refusal is S_FALSE, which FAILED would let through, so the test is against S_OK itself.
    if (site->CanInPlaceActivate() != S_OK) return E_FAIL;
    site->OnInPlaceActivate();
    // From here on the site has been told, so every failure below goes through InPlaceDeactivate
    // to send the matching notice.
    inplace_site_ = site;
  }
  if (face_window_ == nullptr) {
    HWND parent = nullptr;
    RECT pos{}, clip{};
    OLEINPLACEFRAMEINFO frame_info{};
    // The container reads cb to learn which version of the structure it may fill, so it is set
    // before the call.
    frame_info.cb = sizeof frame_info;
    if (FAILED(inplace_site_->GetWindow(&parent)) ||
        FAILED(inplace_site_->GetWindowContext(frame_.put(), document_.put(), &pos, &clip,
                                               &frame_info))) {
      InPlaceDeactivate();
      return E_FAIL;
    }
    // The container gives edges, while the API wants a position and a size: left 10 and right 32
    // make a width of 22.
    face_window_ = CreateWindowExW(0, kFaceWindowClass, L"", WS_CHILD | WS_CLIPSIBLINGS, pos.left,
                                   pos.top, pos.right - pos.left, pos.bottom - pos.top, parent,
                                   nullptr, ModuleInstance(), this);
    if (face_window_ == nullptr) {
      InPlaceDeactivate();
      return E_FAIL;
    }
  }
  // SW_SHOWNA shows the window without activating it, so the container's window keeps the
  // activation.
  ShowWindow(face_window_, SW_SHOWNA);
  if (ui_activate && !ui_active_) {
    // Set before the calls out, so a container that activates again from inside them does not get
    // a second round of notices.
    ui_active_ = true;
    inplace_site_->OnUIActivate();
    auto active = static_cast<IOleInPlaceActiveObject*>(this);
    if (frame_) frame_->SetActiveObject(active, nullptr);
    if (document_) document_->SetActiveObject(active, nullptr);
  }
  return S_OK;
}

HRESULT Control::GetWindow(HWND* hwnd) {
  if (hwnd == nullptr) return E_POINTER;
  *hwnd = face_window_;
  return face_window_ != nullptr ? S_OK : E_FAIL;
}

HRESULT Control::ContextSensitiveHelp(BOOL) {
  return E_NOTIMPL;
}

HRESULT Control::InPlaceDeactivate() {
  // Makes a repeated call harmless; Close calls this without checking whether the control is
  // active.
  if (!inplace_site_) return S_OK;
  // Must come first: it still needs the frame, the document and the in-place site that are
  // released below.
  UIDeactivate();
  if (face_window_ != nullptr) {
    // DestroyWindow sends its messages to the window procedure before it returns; with the user
    // data cleared, they find no object pointer there.
    SetWindowLongPtrW(face_window_, GWLP_USERDATA, 0);
    DestroyWindow(face_window_);
    face_window_ = nullptr;
  }
  frame_.reset();
  document_.reset();
  // The site may call back into us (or release us): let go of our fields first.
  ComPtr<IOleInPlaceSite> site = std::move(inplace_site_);
  // The local pointer keeps the site alive through this call, and a nested InPlaceDeactivate
  // returns at once because the field is already empty.
  site->OnInPlaceDeactivate();
  return S_OK;
}

HRESULT Control::UIDeactivate() {
  if (!ui_active_) return S_OK;
  // Cleared before the notices for the same reason as it is set early on activation: a nested call
  // then stops at the test above.
  ui_active_ = false;
  if (frame_) frame_->SetActiveObject(nullptr, nullptr);
  if (document_) document_->SetActiveObject(nullptr, nullptr);
  // FALSE says that the control keeps no undo state.
  if (inplace_site_) inplace_site_->OnUIDeactivate(FALSE);
  return S_OK;
}

HRESULT Control::SetObjectRects(LPCRECT pos, LPCRECT) {
  if (pos == nullptr) return E_POINTER;
  if (face_window_ != nullptr) {
    MoveWindow(face_window_, pos->left, pos->top, pos->right - pos->left, pos->bottom - pos->top,
               TRUE);
  }
  return S_OK;
}

HRESULT Control::ReactivateAndUndo() {
  return E_NOTIMPL;
}
HRESULT Control::TranslateAccelerator(LPMSG) {
  // S_FALSE means the key was not handled, so the container goes on to process it.
  return S_FALSE;
}
HRESULT Control::OnFrameWindowActivate(BOOL) {
  return S_OK;
}
HRESULT Control::OnDocWindowActivate(BOOL) {
  return S_OK;
}
HRESULT Control::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) {
  return S_OK;
}
HRESULT Control::EnableModeless(BOOL) {
  return S_OK;
}

// --- IOleControl -------------------------------------------------------------------------------

HRESULT Control::GetControlInfo(CONTROLINFO* info) {
  if (info == nullptr) return E_POINTER;
  info->cb = sizeof *info;
  // No accelerator table and a count of 0: the control has no mnemonics, which is why OnMnemonic
  // does nothing.
  info->hAccel = nullptr;
  info->cAccel = 0;
  info->dwFlags = 0;
  return S_OK;
}

HRESULT Control::OnMnemonic(MSG*) {
  return S_OK;
}
HRESULT Control::OnAmbientPropertyChange(DISPID) {
  return S_OK;
}
// Events are raised synchronously whatever the container's freeze count says: the
// operations that raise them rely on the handler having run.
HRESULT Control::FreezeEvents(BOOL) {
  return S_OK;
}

// --- IViewObject2 ------------------------------------------------------------------------------

HRESULT Control::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC hdc, LPCRECTL bounds,
                      LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (hdc == nullptr || bounds == nullptr) return E_INVALIDARG;
  const RECT r{bounds->left, bounds->top, bounds->right, bounds->bottom};
  // The brush belongs to this call and is deleted after the fill; a container may draw often, and
  // GDI handles are limited.
  HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(face_color_));
  if (brush == nullptr) return E_OUTOFMEMORY;
  FillRect(hdc, &r, brush);
  DeleteObject(brush);
  return S_OK;
}

HRESULT Control::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors) {
  if (colors != nullptr) *colors = nullptr;
  // S_FALSE with a null palette means that the control has no particular set of colours to ask
  // for.
  return S_FALSE;
}

HRESULT Control::Freeze(DWORD, LONG, void*, DWORD*) {
  return E_NOTIMPL;
}
HRESULT Control::Unfreeze(DWORD) {
  return E_NOTIMPL;
}

HRESULT Control::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
  view_aspects_ = aspects;
  view_flags_ = flags;
  // A null sink ends the notifications, since the previous pointer is replaced by an empty one.
  view_sink_ = ComPtr<IAdviseSink>(sink);
  return S_OK;
}

HRESULT Control::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
  // Each out pointer is optional, so a caller can ask for just one of the three values.
  if (aspects != nullptr) *aspects = view_aspects_;
  if (flags != nullptr) *flags = view_flags_;
  if (sink != nullptr) *sink = ComPtr<IAdviseSink>(view_sink_).detach();
  return S_OK;
}

HRESULT Control::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  return GetExtent(aspect, size);
}

}  // namespace gyrovane::com
