// The About box as a Windows dialog, built from the layout table in about/about.h.
#pragma once

#include <windows.h>

#include <vector>

#include "about/about.h"

namespace gyrovane::com {

// Control ids of the dialog's items, for the dialog procedure and for tests that read them.
enum AboutItem : int {
  kAboutOk = IDOK,
  kAboutIcon = 1001,
  kAboutTitle,
  kAboutVersion,
  kAboutDescription,
  kAboutRule,
  kAboutDisclaimer,
};

// The in-memory dialog template (DLGTEMPLATE and its items, in dialog units).
std::vector<WORD> BuildAboutTemplate();

// Shows the dialog modally and returns when the user has closed it. Each call builds a new
// dialog; nothing is kept from one call to the next.
void ShowAboutDialog(HINSTANCE instance, const about::AboutTexts& texts);

}  // namespace gyrovane::com
