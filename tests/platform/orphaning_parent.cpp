// Starts `sleep 30` on a thread that ends at once, prints the child's pid and waits to be
// killed. The test kills it and watches what becomes of the child.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.hpp"

int main() {
  std::unique_ptr<zephlor::platform::ChildProcess> child;
  std::string error;
  std::thread([&] {
    zephlor::platform::SpawnRequest request;
    request.program = "sleep";
    request.args = {"30"};
    auto spawned = zephlor::platform::spawn_child(request);
    if (spawned) {
      child = std::move(*spawned);
    } else {
      error = spawned.error();
    }
  }).join();
  if (!child) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
