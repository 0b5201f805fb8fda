# Cross build for Windows x86-64 with Debian's mingw-w64 (the POSIX-threads variant, which
# std::thread and std::mutex need).
#
# Libraries are looked up in mingw-w64's own tree and in the toolchain cache that
# scripts/windows/toolchain fills: $QUIBO_WINDOWS_PREFIX, or ~/.cache/quibo/mingw-w64.
# Programs (protoc, Qt's moc/rcc/uic through QT_HOST_PATH) are the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUIBO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUIBO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUIBO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUIBO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUIBO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUIBO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(DEFINED ENV{QUIBO_WINDOWS_PREFIX} AND NOT "$ENV{QUIBO_WINDOWS_PREFIX}" STREQUAL "")
  set(QUIBO_WINDOWS_PREFIX "$ENV{QUIBO_WINDOWS_PREFIX}")
else()
  set(QUIBO_WINDOWS_PREFIX "$ENV{HOME}/.cache/quibo/mingw-w64")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QUIBO_MINGW_TRIPLE} ${QUIBO_WINDOWS_PREFIX} ${QUIBO_WINDOWS_PREFIX}/qt6)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
