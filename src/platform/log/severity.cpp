/*
 * Looks names up in a table indexed by the enum's value, so the table must keep the enumerators'
 * order; letters come from the names.
 */
#include "platform/log/severity.hpp"

#include <array>

namespace platform::log {
namespace {

constexpr std::array<std::string_view, kSeverityCount> kNames = {"INFO", "WARNING", "ERROR",
                                                                 "FATAL"};

}  // namespace

std::string_view SeverityName(Severity severity) { return kNames[static_cast<int>(severity)]; }

char SeverityLetter(Severity severity) { return SeverityName(severity)[0]; }

}  // namespace platform::log
