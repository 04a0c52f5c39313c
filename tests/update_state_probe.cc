// update_state_probe: one of two writers of the same update state record, for the test
// that no writer loses the other's change.
//
//   update_state_probe rollback PATH N   records N fresh versions one after another and
//                                        starts each three times; prints each version
//                                        whose third start answered a roll-back
//   update_state_probe confirm PATH STOP confirms the pending versions of an even last
//                                        number until the file STOP exists, so the odd
//                                        ones always roll back
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/update/update_state.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1], path = argv[2];
  if (mode == "rollback") {
    const int n = std::stoi(argv[3]);
    for (int i = 1; i <= n; i++) {
      const std::string version = "2.0." + std::to_string(i);
      if (!client::RecordPendingUpdate(path, "1.0.0", version)) return 1;
      for (int start = 0; start < 3; start++) {
        auto r = client::BeginStartupCheck(path, version);
        if (!r) return 1;
        if (r->rolledBack) std::printf("%s\n", version.c_str());
      }
    }
    return 0;
  }
  if (mode == "confirm") {
    while (::access(argv[3], F_OK) != 0) {
      auto s = client::LoadUpdateState(path);
      if (!s) return 1;
      const std::string& v = s->PendingVersion;
      if (v.empty() || (v.back() - '0') % 2 != 0) continue;
      if (!client::ConfirmStartupHealthy(path, v)) return 1;
    }
    return 0;
  }
  return 2;
}
