/*
 * Serves the built-in PNG logo and lets clients cache it for one day.
 */
#include "base/logo.h"

#include "api/routes.h"

namespace tolvo::api {

void handleLogo(const Request&, Reply& res) {
  res.setHeader("Cache-Control", "public, max-age=86400");
  res.setContent(std::string(base::logoPNG()), "image/png");
}

}  // namespace tolvo::api
