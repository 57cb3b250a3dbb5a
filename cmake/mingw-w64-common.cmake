# Cross build for Windows with Debian's MinGW-w64, shared by the per-architecture toolchain
# files, which set GYROVANE_MINGW_PROCESSOR and GYROVANE_MINGW_TRIPLE and include this one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${GYROVANE_MINGW_PROCESSOR})
set(CMAKE_C_COMPILER ${GYROVANE_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${GYROVANE_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${GYROVANE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GYROVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtime is linked in, so the binaries need only DLLs that come with Windows.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
