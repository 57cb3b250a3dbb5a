// The interfaces, enumerations and GUIDs that widl generates from typelib/gyrovane.idl.
#pragma once

#include <windows.h>
// The other system headers need windows.h first.
#include <ocidl.h>
#include <ole2.h>

#include "typelib/gyrovane_h.h"
