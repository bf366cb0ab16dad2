#pragma once
// goOpenLog: the log's folder (%LOCALAPPDATA%\FenroVPN) opened in the shell,
// for the user who wants to read the log or send it along.

#include <string>

// Opens the folder and answers "", or a message text for the page: no folder
// known, or the shell couldn't open it.
std::string openLogFolder();
