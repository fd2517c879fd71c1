/*
 * Tests the name's characters alone; the disk is not consulted, and a backslash passes.
 */
#include "report/files.hpp"


namespace orvane::report {

bool single_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace orvane::report
