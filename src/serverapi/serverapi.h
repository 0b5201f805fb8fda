#pragma once

#include "serverapi/client.h"
#include "serverapi/codec.h"
#include "serverapi/errors.h"
#include "serverapi/path.h"
#include "serverapi/records.h"
