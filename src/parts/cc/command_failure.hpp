#pragma once
// The log line of a host command that ran but failed.

#include "common/process.hpp"

#include <string_view>

namespace velmora::parts::cc::program_control {

// Logs at error level "{context}. status={status} stdout='{out}' stderr='{err}'"
// (target "velmora::parts::cc::program_control"), each output read as UTF-8
// with invalid sequences replaced and trimmed of white space at both ends.
// Nothing is decoded when error logging is off. Consumes the output.
void log_command_failure(std::string_view context, common::ProcessOutput output);

}  // namespace velmora::parts::cc::program_control
