// Defines the GUIDs declared in the widl header (once, for the whole DLL).
#include <initguid.h>

#include "com/gyrovane_idl.h"
