// An action of the control API called as the server calls it: a POST with the given body.
#pragma once

#include <string>

#include "api/routes.h"

namespace tolvo::engine {

using Action = void (*)(api::ApiContext&, const api::Request&, api::Reply&);

inline api::Reply post(api::ApiContext& ctx, Action fn, const std::string& body) {
  api::Request req;
  req.method = "POST";
  req.body = body;
  api::Reply res;
  fn(ctx, req, res);
  return res;
}

}  // namespace tolvo::engine
