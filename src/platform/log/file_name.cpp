/*
 * Joins the parts of log file names with dots. LinkName leaves out host, user, time and process
 * id, so its result stays the same from one run of a program to the next.
 */
#include "platform/log/file_name.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/log/severity.hpp"

namespace platform::log {

std::string LogFileName(std::string_view program, std::string_view host, std::string_view user,
                        Severity severity, const Timestamp& created, int pid) {
  // A copy, because the view cannot be edited: "LAB\ann" becomes "LAB_ann".
  std::string safeUser(user);
  std::replace(safeUser.begin(), safeUser.end(), '\\', '_');

  // Zero padding makes names that differ only in time sort chronologically; the process id tells
  // apart files created within the same second.
  char stamp[96];
  const int n =
      std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d-%02d%02d%02d.%d", created.year,
                    created.month, created.day, created.hour, created.minute, created.second, pid);
  std::string name(program);
  name += '.';
  name += host;
  name += '.';
  name += safeUser;
  name += ".log.";
  name += SeverityName(severity);
  name.append(stamp, static_cast<std::size_t>(n));
  return name;
}

std::string LinkName(std::string_view program, Severity severity) {
  std::string name(program);
  name += '.';
  name += SeverityName(severity);
  return name;
}

}  // namespace platform::log
