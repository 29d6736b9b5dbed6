// UTF-8 from a command line to the UTF-16 that Windows' file and shell calls
// take.
#pragma once

#include <string>

std::wstring Widen(const std::string& utf8);
