#pragma once
// The driver's question for WinINet's proxy options, answered inside the program's process.

#include "link.h"

namespace standin {

void answerProxy(const Json& query);

}  // namespace standin
