#pragma once
#include <string>

namespace wovo {

// The system's description of an errno value, as every system error text of the program
// reads: "<description> (os error N)".
std::string os_error_text(int error_number);

}  // namespace wovo
