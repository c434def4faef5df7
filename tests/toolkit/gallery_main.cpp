// Shows the gallery window. --idle-seconds N quits after N seconds and prints the frames drawn;
// --burst N posts N label changes at once to the UI thread and prints how many frames drew them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/task.h"
#include "toolkit/gallery.h"

using namespace tolvo;

int main(int argc, char** argv) {
  int idle = -1, burst = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--idle-seconds")) idle = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--burst")) burst = std::atoi(argv[i + 1]);
  }
  auto app = toolkit::App::create("ru.tolvo.vpn");
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text().c_str());
    return 1;
  }
  auto g = testkit::buildGallery(**app);
  toolkit::App& a = **app;
  std::thread driver([&] {
    auto settle = [&] {
      while (!a.sleeping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    settle();
    uint64_t start = a.framesDrawn();
    if (burst > 0) {
      base::OneShot gate;
      a.runOnUI([&] { gate.waitFor(5000); });
      for (int i = 0; i < burst; ++i) a.runOnUI([&, i] { g->label->setText("пост " + std::to_string(i)); });
      gate.fire();
      while (a.framesDrawn() == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      settle();
      std::printf("burst of %d posts drawn in %llu frame(s)\n", burst,
                  (unsigned long long)(a.framesDrawn() - start));
      start = a.framesDrawn();
    }
    if (idle >= 0) {
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      std::printf("idle %d s: %llu frame(s) drawn\n", idle, (unsigned long long)(a.framesDrawn() - start));
      a.quit();
    }
  });
  a.run();
  driver.join();
  return 0;
}
