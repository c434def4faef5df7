// Runs a step on the toolkit's UI thread from a test's driver thread and gives its result.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

#include "toolkit/app.h"

namespace tolvo::testkit {

template <class F>
auto onUI(toolkit::App& app, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  app.runOnUI([p, fn]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      p->set_value();
    } else {
      p->set_value(fn());
    }
  });
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "UI thread did not answer";
    if constexpr (!std::is_void_v<R>)
      return R{};
    else
      return;
  }
  return fut.get();
}

}  // namespace tolvo::testkit
