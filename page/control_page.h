#pragma once

#include <string_view>

// The control page as one UTF-8 HTML document, the backend's addresses built in.
std::string_view controlPageHtml();
