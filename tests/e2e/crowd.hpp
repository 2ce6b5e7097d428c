// Many local clients at once against one port: each opens its own
// connection (all of them are open before the first request goes), then
// sends its requests one after another on it and reads each answer whole.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// One answer, as the crowd's observer sees it.
struct Answered {
  int total = 0;   // answers so far, this one included
  int client = 0;  // 0 .. clients - 1
  int status = 0;
  std::chrono::steady_clock::time_point sentAt;  // when its request went
};

struct CrowdOptions {
  int clients = 1;
  // At most; a client stops earlier when afterEach says so.
  int requestsPerClient = 1;
  std::string target = "/";
  // After this, every connection still open is closed and counted as failed.
  std::chrono::seconds limit{60};
  // Runs on the crowd's thread after each answer; false stops the client
  // that got it.
  std::function<bool(const Answered&)> afterEach;
};

struct CrowdResult {
  std::map<int, int> statuses;      // status code -> how many
  int connectFailures = 0;
  std::vector<std::string> errors;  // one per request that got no answer
  int Count(int status) const;
  // "200 x1000, 502 x3; 2 errors, first: ...".
  std::string Describe() const;
};

CrowdResult RunCrowd(int port, const CrowdOptions& options);

}  // namespace e2e
