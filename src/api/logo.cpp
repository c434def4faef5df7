#include "api/routes.h"
#include "base/logo.h"

namespace tolvo::api {

void handleLogo(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "public, max-age=86400");
  res.set_content(std::string(base::logoPNG()), "image/png");
}

}  // namespace tolvo::api
