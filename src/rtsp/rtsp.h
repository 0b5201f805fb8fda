#pragma once

// RTSP text operations of the tunnels: recognising, splitting, logging and rewriting.

#include "rtsp/detect.h"
#include "rtsp/log.h"
#include "rtsp/parser.h"
#include "rtsp/rewrite.h"
