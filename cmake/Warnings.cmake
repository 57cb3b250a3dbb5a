# Warnings are errors in every build of our own code.
add_library(gyrovane_warnings INTERFACE)
if(MSVC)
  target_compile_options(gyrovane_warnings INTERFACE /W4 /WX)
else()
  target_compile_options(gyrovane_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    -Wimplicit-fallthrough -Werror)
endif()
