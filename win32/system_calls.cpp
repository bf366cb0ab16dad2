#include "win32/system_calls.h"

SystemCalls systemCalls;
