// The interfaces, enumerations and GUIDs that widl generates from typelib/gyrovane.idl.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>

#include "typelib/gyrovane_h.h"
