#pragma once

// Winsock for the *_windows.cpp files: winsock2.h must come before any header that may pull in
// windows.h, without the min/max macros.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#endif
