// The start-up benchmark's baseline: a bare cpp-httplib server on the control port, nothing else.
#include <httplib.h>

#include <cstdio>

int main() {
  httplib::Server server;
  server.Get("/",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  if (!server.bind_to_port("127.0.0.1", 17888)) {
    std::perror("bind 127.0.0.1:17888");
    return 1;
  }
  return server.listen_after_bind() ? 0 : 1;
}
