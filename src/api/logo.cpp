#include <string_view>

#include "api/routes.h"

namespace tolvo::embedded {
extern const std::string_view logo_png;
}

namespace tolvo::api {

void handleLogo(const httplib::Request&, httplib::Response& res) {
  res.set_header("Cache-Control", "public, max-age=86400");
  res.set_content(std::string(embedded::logo_png), "image/png");
}

}  // namespace tolvo::api
