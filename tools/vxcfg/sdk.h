// The platform's declarations as an application sees them: the SDK headers
// for windows, setup and configuration-manager functions and device-change
// records.  The client calls none of those functions through the system's
// libraries; it resolves each one from vxCfgMgr.dll by name (library.h).
#pragma once

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <dbt.h>
