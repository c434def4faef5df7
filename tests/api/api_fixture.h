// A real control API server on a free loopback port over a fixture App.
#pragma once

#include <httplib.h>

#include <memory>
#include <thread>

#include "api/routes.h"
#include "api/server.h"
#include "app/app.h"
#include "kit/wait.h"

namespace tolvo::api {

class ApiServerFixture {
 public:
  static constexpr const char* kToken = "T0ken-for-tests-0123456789abcdef";

  // The quit task outlives the request that started it, so its count outlives the fixture.
  ApiServerFixture() : ctx{a, kToken, [q = quits] { ++*q; }} {
    // The App starts from the default state; tests that need subscriptions set them under a.mu.
    a.state = app::defaultState();
    server = std::make_unique<ControlServer>(buildRoutes(ctx), kToken);
    // Port 0 lets the system choose a free port, which server->port() reports for the client.
    if (!server->bind(0, 1, 0, base::systemClock())) throw std::runtime_error("bind");
    thread = std::thread([this] { server->serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Any transport-level answer counts, a 404 included; the server only has to be accepting
    // before the tests call it.
    testkit::waitFor([this] { return client->Get("/").error() == httplib::Error::Success; });
  }
  ~ApiServerFixture() {
    // serve() blocks its thread, so stop() must come before join() or the destructor hangs.
    server->stop();
    thread.join();
  }

  httplib::Result call(const std::string& method, const std::string& path, const char* token = kToken,
                       httplib::Client* via = nullptr) {
    httplib::Headers h;
    // A null token sends no header at all, unlike an empty one.
    if (token) h.emplace("X-TOLVO-Token", token);
    httplib::Client& c = via ? *via : *client;
    if (method == "GET") return c.Get(path.c_str(), h);
    if (method == "POST") return c.Post(path.c_str(), h, "{}", "application/json");
    if (method == "PUT") return c.Put(path.c_str(), h, "{}", "application/json");
    // Any method that is not GET, POST or PUT is sent as DELETE.
    return c.Delete(path.c_str(), h);
  }

  app::App a;
  // Declared before ctx so it exists when the constructor's initializer copies it into the quit
  // callback.
  std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);
  ApiContext ctx;
  std::unique_ptr<ControlServer> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace tolvo::api
