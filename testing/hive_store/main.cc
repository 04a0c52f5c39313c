// hive_store_standin: the stand-in blob store of the hive dispatcher as a program. It
// listens on 127.0.0.1, prints the port on its first line of output and serves until it is
// killed.
//
//   -token T            the bearer token every request must carry (default empty)
//   -tls -ca-out FILE   HTTPS under a fresh authority whose certificate goes to FILE
#include "testing/hive_store/hive_store.h"
#include "testing/standin/serve.h"

int main(int argc, char** argv) {
  return standin::ServeTokenStandin("hive_store_standin", "hive store", argc, argv, [](std::string token) {
    return standin::hive_store::HiveStore(std::move(token)).handler();
  });
}
