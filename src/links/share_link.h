// Link kinds, the one dispatcher that turns any share link into a Node, and the VLESS parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "links/node.h"

namespace tolvo::links {

bool isPhantomURI(std::string_view raw);
bool isHy2URI(std::string_view raw);
bool isAwgURI(std::string_view raw);
// Hysteria2 and AmneziaWG links: the sidecars of a working pool.
bool isSidecarRaw(std::string_view raw);

// Parses a link of any kind; the chosen parser's error is returned unchanged.
base::Result<Node> parseEndpoint(std::string_view raw);

// VLESS links only ("vless://" in exact case). The node's Name is as written; callers that compare
// names trim it.
base::Result<Node> parseVless(std::string_view raw);

// The most an xhttp `extra` may take of the core's configuration, as text and as written there.
inline constexpr size_t kXhttpExtraMaxBytes = 64 * 1024;
// A link's `extra` parameter as the configuration carries it: nothing when it is empty, no JSON,
// no object or an empty one; an error when it nests deeper than outside JSON may or is longer
// than kXhttpExtraMaxBytes, as text or written. parseVless refuses a link with such an `extra`, so
// that no link can swell the configuration.
base::Result<std::optional<base::Json>> xhttpExtra(std::string_view value);

// What the face kind, the connect order and the identity keys read of a VLESS link, without the
// copies of a Node, for reading long lists: after parseVlessView each field holds what the Node of
// parseVless holds (a parameter as Node::param gives it; hostParam is the parameter "host"). The
// views point into the link's text or into the record's own buffers, so they last while both do
// and until the record is parsed into again; one record serves a whole list.
class VlessView {
 public:
  std::string_view uuid, host, name;
  int64_t port = 443;
  std::string_view type, security, path, fp, mode, sni, hostParam;
  std::string_view rawQuery;  // every parameter, as written

  VlessView() = default;
  VlessView(const VlessView&) = delete;
  VlessView& operator=(const VlessView&) = delete;

 private:
  friend struct VlessReader;
  // Decoded fields: uuid, host, the name's two steps, then the seven parameters.
  std::string buf_[11];
};

// false exactly when parseVless refuses the text.
bool parseVlessView(std::string_view raw, VlessView& out);

// "phantom", "hy2", "awg" or "vless".
std::string nodeTransport(const Node& n);

}  // namespace tolvo::links
